#pragma once

#include "platform/linux/gnome_proxy_settings.h"
#include "platform/linux/kde_config_file.h"
#include "platform/system_proxy.h"

#include <QMap>
#include <QProcessEnvironment>
#include <optional>

namespace kivo {

// The Linux desktop's proxy: GNOME's org.gnome.system.proxy settings (through GIO, the
// library of the gsettings tool) where their schemas are installed, and KDE's kioslaverc
// where KDE's configuration tools (kwriteconfig6/5) are installed. Both are read and
// written in this process: the tools cost tens of milliseconds a run. The session is the
// one of the runner's environment (its HOME, XDG_CONFIG_HOME and GSETTINGS_BACKEND).
// Every write is read back; one that did not take (a write-protected settings file, say)
// fails like one that was refused.
//
// Before the first change the user's own settings are saved to a journal file (written
// atomically, readable by the user only); switching off puts them back, desktop by
// desktop, and the journal stays until every desktop is back. A connect whose change
// fails half way puts them back too, unless the caller blocks next (the kill switch). The
// kill switch never does: a desktop that takes the dead port keeps it although another
// refused. With neither desktop's settings at
// hand, switching on fails and says what is missing; there is nothing to switch off
// then. The journal outlives a crash, so the switch-off of the next run still restores
// them. A desktop whose settings no longer point at one of our local servers belongs to
// the user again: it is never overwritten by a restore.
//
// After each change of kioslaverc, KDE's running programs are told on the session bus
// (the signal KDE's own proxy settings send), so that they read their proxy again; the
// bus is the one of the runner's environment. A bus that cannot be reached is logged.
class DesktopSystemProxy : public SystemProxy {
public:
    DesktopSystemProxy(CommandRunner &runner, QString journalPath);
    ~DesktopSystemProxy() override;

    QCoro::Task<> enable(QString server, QStringList bypass, OnFailure onFailure = OnFailure::restore) override;
    QCoro::Task<> enableKeepingBypass(QString server) override;
    QCoro::Task<> disable() override;
    bool disableNow() override;
    bool enableKeepingBypassNow(QString server) override;
    QCoro::Task<bool> isEnabled() override;
    QCoro::Task<QString> server() override;

    QString journalPath() const { return m_journalPath; }

    // "<local>" becomes the loopback names; every other entry is kept.
    static QStringList ignoreHosts(const QStringList &bypass);
    // A GVariant text for a list of strings.
    static QString gvariantStrings(const QStringList &items);

private:
    // Raw values per key: GVariant texts for GNOME, plain texts for KDE (absent = unset).
    // A desktop is absent where it is not in use (or, in the journal, not journaled).
    using Values = QMap<QString, QString>;
    struct Snapshot {
        std::optional<Values> gnome;
        std::optional<Values> kde;
    };

    static QString configHome(const QProcessEnvironment &env);
    void detect();
    Snapshot read();
    // Throws AppException, naming what is missing, when neither desktop's settings exist.
    void requireBackend();
    // The connect's change: all or nothing, unless `onFailure` keeps what was written.
    void apply(const QString &host, int port, const QStringList &bypass, OnFailure onFailure);
    // The kill switch's change: each desktop on its own, nothing put back.
    void applyBlocking(const QString &server);
    // The switch-off: the journaled settings back where they are ours.
    void switchOff();
    void writeGnome(const QString &host, const QString &port, const std::optional<QStringList> &bypass);
    void writeKde(const QString &host, const QString &port, const std::optional<QStringList> &bypass);
    // Puts the journaled settings back on every desktop that is ours in `current`. What
    // each refusing desktop said (also logged); empty when every such desktop took them.
    QStringList restore(const Snapshot &saved, const Snapshot &current);
    void saveJournal();
    static QString gnomeServer(const Values &gnome);
    static QString kdeServer(const Values &kde);
    static bool isOurs(const QString &server);
    // Tells KDE's running programs that kioslaverc changed, where it did since the last call.
    void tellKde();

    std::optional<Snapshot> readJournal() const;
    void writeJournal(const Snapshot &s) const;
    void removeJournal() const;

    CommandRunner &m_runner;
    QString m_journalPath;
    bool m_detected = false;
    std::optional<GnomeProxySettings> m_gnome; // none without GNOME's schemas
    std::optional<KdeConfigFile> m_kde;        // none without KDE's tools
    std::optional<QStringList> m_lastBypass;
    bool m_kdeChanged = false;
    QString m_busName; // our connection to the session bus, once made
};

} // namespace kivo

#pragma once

#include "platform/system_proxy.h"

#include <QMap>
#include <optional>

namespace kivo {

// The Linux desktop's proxy: GNOME's org.gnome.system.proxy settings (through gsettings)
// and KDE's kioslaverc (through kwriteconfig6/5) where those tools exist.
//
// Before the first change the user's own settings are saved to a journal file (written
// atomically, readable by the user only); switching off puts them back. The journal
// outlives a crash, so the switch-off of the next run still restores them. Settings
// that no longer point at one of our local servers belong to the user again: they are
// never overwritten by a restore.
class DesktopSystemProxy : public SystemProxy {
public:
    DesktopSystemProxy(CommandRunner &runner, QString journalPath);

    QCoro::Task<> enable(QString server, QStringList bypass) override;
    QCoro::Task<> enableKeepingBypass(QString server) override;
    QCoro::Task<> disable() override;
    QCoro::Task<bool> isEnabled() override;
    QCoro::Task<QString> server() override;

    QString journalPath() const { return m_journalPath; }

    // "<local>" becomes the loopback names; every other entry is kept.
    static QStringList ignoreHosts(const QStringList &bypass);
    // A GVariant text for a list of strings.
    static QString gvariantStrings(const QStringList &items);

private:
    // Raw values per key: GVariant texts for GNOME, plain texts for KDE (absent = unset).
    struct Snapshot {
        QMap<QString, QString> gnome;
        QMap<QString, QString> kde;
    };

    QCoro::Task<> detect();
    QCoro::Task<Snapshot> read();
    QCoro::Task<> apply(QString host, int port, std::optional<QStringList> bypass);
    QCoro::Task<> applyGnome(QString host, QString port, std::optional<QStringList> bypass);
    QCoro::Task<> applyKde(QString host, QString port, std::optional<QStringList> bypass);
    QCoro::Task<> restore(Snapshot saved);
    QCoro::Task<> restoreGnome(Snapshot saved);
    QCoro::Task<> restoreKde(Snapshot saved);
    QCoro::Task<> saveJournalIfNeeded();
    QCoro::Task<> gsettingsSet(QString key, QString value);
    QCoro::Task<> kdeWrite(QString key, QString value);
    static QString serverOf(const Snapshot &s);
    static bool isOurs(const Snapshot &s);

    std::optional<Snapshot> readJournal() const;
    void writeJournal(const Snapshot &s) const;
    void removeJournal() const;

    CommandRunner &m_runner;
    QString m_journalPath;
    bool m_detected = false;
    bool m_gnome = false;
    QString m_kdeWrite; // kwriteconfig6 or kwriteconfig5; empty without KDE's tools
    QString m_kdeRead;
    std::optional<QStringList> m_lastBypass;
};

} // namespace kivo

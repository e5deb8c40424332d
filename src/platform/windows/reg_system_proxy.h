#pragma once

#include "platform/command_runner.h"
#include "platform/system_proxy.h"

#include <QByteArray>
#include <QMap>

#include <functional>
#include <optional>

namespace kivo {

// The Windows system proxy: the Internet Settings values of the current user, written
// and read with `reg`, one run per value. `reg` is the full path of the system's tool, so
// that no reg.exe beside the program or in the working folder is run instead.
//
// Before the first change the user's three values (ProxyEnable, ProxyServer,
// ProxyOverride, and whether each exists) are saved to a journal file; switching off puts
// them back exactly, and the journal stays until they are, also across a crash. Values
// that no longer hold one of our local servers are the user's again and are never
// overwritten by a restore. The server and the bypass list are written before
// ProxyEnable, and a switch-off writes ProxyEnable first, so that no stale server is ever
// in force. A reg run that ends with another exit code than 0 fails with reg's own
// message, and every value is read back: one that did not take fails too. After each
// change the running programs are told through `notify`.
class RegSystemProxy : public SystemProxy {
public:
    // Tells the running programs that the Internet Settings changed (WinINet's
    // settings-changed and refresh notifications); a failure's text, empty when told.
    using Notify = std::function<QString()>;

    // `notify` may be empty: nobody is told.
    RegSystemProxy(CommandRunner &runner, QString reg, QString journalPath, Notify notify = {});

    QCoro::Task<> enable(QString server, QStringList bypass, OnFailure onFailure = OnFailure::restore) override;
    QCoro::Task<> enableKeepingBypass(QString server) override;
    QCoro::Task<> disable() override;
    bool disableNow() override;
    bool enableKeepingBypassNow(QString server) override;
    QCoro::Task<bool> isEnabled() override;
    QCoro::Task<QString> server() override;

    static const QString kKey;

    // One registry value as reg shows it ("REG_DWORD", "0x1").
    struct Value {
        QString type;
        QString data;
        bool operator==(const Value &) const = default;
    };
    // The three values by name; an absent one is left out.
    using Values = QMap<QString, Value>;

    // The value `name` in the output of `reg query KEY [/v name]` (CRLF or LF lines);
    // none when it is not listed.
    static std::optional<Value> queryValue(const QByteArray &output, const QString &name);
    // Its data alone; empty when the value is not listed.
    static QString queryData(const QByteArray &output, const QString &name);

    QString journalPath() const { return m_journalPath; }

private:
    QCoro::Task<CommandOutput> runReg(QStringList arguments);
    // Sets a value, or deletes it for none, and reads it back.
    QCoro::Task<> put(QString name, std::optional<Value> value);
    QCoro::Task<std::optional<Value>> query(QString name);
    QCoro::Task<Values> readAll();
    QCoro::Task<> saveJournal();
    QCoro::Task<> switchOff();
    QCoro::Task<> setServerAndEnable(QString server, std::optional<QString> bypass);
    // Tells the running programs where something changed since the last call.
    void tell();

    std::optional<Values> readJournal() const;
    void writeJournal(const Values &values) const;

    CommandRunner &m_runner;
    QString m_reg;
    QString m_journalPath;
    Notify m_notify;
    bool m_changed = false;
};

} // namespace kivo

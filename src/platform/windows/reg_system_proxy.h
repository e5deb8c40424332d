#pragma once

#include "platform/system_proxy.h"

namespace kivo {

// The Windows system proxy: the Internet Settings values of the current user, written
// and read with `reg` (one run per value, waited for, exit code not looked at). `reg` is
// the full path of the system's tool, so that no reg.exe beside the program or in the
// working folder is run instead.
class RegSystemProxy : public SystemProxy {
public:
    RegSystemProxy(CommandRunner &runner, QString reg) : m_runner(runner), m_reg(std::move(reg)) {}

    QCoro::Task<> enable(QString server, QStringList bypass) override;
    QCoro::Task<> enableKeepingBypass(QString server) override;
    QCoro::Task<> disable() override;
    QCoro::Task<bool> isEnabled() override;
    QCoro::Task<QString> server() override;

    static const QString kKey;

    // The data of `name` in the output of `reg query KEY /v name` (CRLF or LF lines);
    // empty when the value is not listed.
    static QString queryData(const QByteArray &output, const QString &name);

private:
    QCoro::Task<> write(QString name, QString type, QString data);
    QCoro::Task<QString> query(QString name);

    CommandRunner &m_runner;
    QString m_reg;
};

} // namespace kivo

#include "platform/windows/reg_system_proxy.h"

#include "platform/command_runner.h"

namespace kivo {

const QString RegSystemProxy::kKey = QStringLiteral("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings");

QCoro::Task<> RegSystemProxy::write(QString name, QString type, QString data)
{
    const QStringList args{QStringLiteral("add"), kKey, QStringLiteral("/v"), name, QStringLiteral("/t"), type,
                           QStringLiteral("/d"), data, QStringLiteral("/f")};
    co_await m_runner.run(m_reg, args);
}

QCoro::Task<QString> RegSystemProxy::query(QString name)
{
    const QStringList args{QStringLiteral("query"), kKey, QStringLiteral("/v"), name};
    const CommandOutput out = co_await m_runner.run(m_reg, args);
    co_return queryData(out.standardOutput, name);
}

QString RegSystemProxy::queryData(const QByteArray &output, const QString &name)
{
    // A value line is "    NAME    TYPE    DATA", separated by runs of four spaces.
    for (const QByteArray &raw : output.split('\n')) {
        const QString line = QString::fromLocal8Bit(raw).trimmed();
        if (!line.startsWith(name, Qt::CaseInsensitive))
            continue;
        const QString rest = line.mid(name.size());
        if (!rest.startsWith(QLatin1Char(' ')) && !rest.startsWith(QLatin1Char('\t')))
            continue;
        const QString typeAndData = rest.trimmed();
        if (!typeAndData.startsWith(QLatin1String("REG_")))
            continue;
        const qsizetype gap = typeAndData.indexOf(QLatin1String("    "));
        return gap < 0 ? QString() : typeAndData.mid(gap).trimmed();
    }
    return QString();
}

QCoro::Task<> RegSystemProxy::enable(QString server, QStringList bypass)
{
    co_await write(QStringLiteral("ProxyEnable"), QStringLiteral("REG_DWORD"), QStringLiteral("1"));
    co_await write(QStringLiteral("ProxyServer"), QStringLiteral("REG_SZ"), server);
    co_await write(QStringLiteral("ProxyOverride"), QStringLiteral("REG_SZ"), bypass.join(QLatin1Char(';')));
}

QCoro::Task<> RegSystemProxy::enableKeepingBypass(QString server)
{
    co_await write(QStringLiteral("ProxyEnable"), QStringLiteral("REG_DWORD"), QStringLiteral("1"));
    co_await write(QStringLiteral("ProxyServer"), QStringLiteral("REG_SZ"), server);
}

QCoro::Task<> RegSystemProxy::disable()
{
    co_await write(QStringLiteral("ProxyEnable"), QStringLiteral("REG_DWORD"), QStringLiteral("0"));
}

QCoro::Task<bool> RegSystemProxy::isEnabled()
{
    const QString data = co_await query(QStringLiteral("ProxyEnable"));
    co_return data.contains(QLatin1String("0x1"));
}

QCoro::Task<QString> RegSystemProxy::server()
{
    co_return co_await query(QStringLiteral("ProxyServer"));
}

} // namespace kivo

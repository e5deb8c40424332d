#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <memory>

namespace kivo {

class CommandRunner;

// The current user's system proxy. Servers are "host:port"; the bypass list is in the
// form of Windows' ProxyOverride ("<local>", host names, "*.domain", "host:*"), which
// each implementation maps onto its own settings.
class SystemProxy {
public:
    virtual ~SystemProxy() = default;

    // Every write is awaited; throws AppException when a tool cannot be started.
    virtual QCoro::Task<> enable(QString server, QStringList bypass) = 0;
    // Points the proxy at `server`; the bypass list stays the one of the last enable().
    virtual QCoro::Task<> enableKeepingBypass(QString server) = 0;
    virtual QCoro::Task<> disable() = 0;

    // What the start-up check reads.
    virtual QCoro::Task<bool> isEnabled() = 0;
    virtual QCoro::Task<QString> server() = 0;
};

// The implementation for this OS. `stateDir` keeps what must survive a crash.
std::unique_ptr<SystemProxy> createSystemProxy(CommandRunner &runner, const QString &stateDir);

} // namespace kivo

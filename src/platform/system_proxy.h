#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <memory>

namespace kivo {

class CommandRunner;

// The current user's system proxy. Servers are "host:port"; the bypass list is in the
// form of Windows' ProxyOverride ("<local>", host names, "*.domain", "host:*"), which
// each implementation maps onto its own settings. Before the first change the user's own
// settings are journaled (kept where a crash does not lose them); switching off puts them
// back. Every write is read back: one that did not take fails like one that was refused.
class SystemProxy {
public:
    // What a switch-on that fails half way leaves: the user's own settings back, or what
    // was written, for a caller that blocks with the kill switch's dead port next (the
    // user's own proxy in between would let traffic out).
    enum class OnFailure { restore, keep };

    virtual ~SystemProxy() = default;

    // Every write is awaited; throws AppException when a tool cannot be started, a write
    // is refused or does not take.
    virtual QCoro::Task<> enable(QString server, QStringList bypass, OnFailure onFailure = OnFailure::restore) = 0;
    // Points the proxy at `server`; the bypass list stays the one of the last enable().
    virtual QCoro::Task<> enableKeepingBypass(QString server) = 0;
    virtual QCoro::Task<> disable() = 0;

    // The same two for the program's last moments (a destructor), where no event loop
    // runs the writes: synchronous and best effort. They never throw; what they could not
    // do is logged, and they answer whether it was all done.
    virtual bool disableNow() = 0;
    virtual bool enableKeepingBypassNow(QString server) = 0;

    // What the start-up check reads.
    virtual QCoro::Task<bool> isEnabled() = 0;
    virtual QCoro::Task<QString> server() = 0;
};

// Our own local servers: the engine's two inbounds (the tunnel) and the kill switch's
// dead port. Settings that hold one of them are the program's; any other are the user's.
inline const QString kDeadPortServer = QStringLiteral("127.0.0.1:1");
inline bool isTunnelServer(const QString &server)
{
    return server == QLatin1String("127.0.0.1:10809") || server == QLatin1String("127.0.0.1:10808");
}
inline bool isOwnServer(const QString &server)
{
    return isTunnelServer(server) || server == kDeadPortServer;
}

// The implementation for this OS. `stateDir` keeps what must survive a crash.
std::unique_ptr<SystemProxy> createSystemProxy(CommandRunner &runner, const QString &stateDir);

} // namespace kivo

#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>

namespace kivo {

// The requests to end the program at once: the interrupt signal (Ctrl+C), the terminate
// and hang-up signals (a session's log-out, `systemctl --user stop`, a closed terminal),
// and on Windows the console's Ctrl+C, Ctrl+Break, close, log-off and shutdown events and
// the end of the user's session at the program's windows. Each request runs the newest
// registered clean-up on the event loop, once; the process then exits with code 0 as soon
// as the clean-up is done, and after kBound at the latest.
class ShutdownSignals {
public:
    static constexpr std::chrono::milliseconds kBound{3000};
    using Cleanup = std::function<QCoro::Task<>()>;

    // `cleanup` answers the requests while `owner` lives; the newest living one is run.
    // Installs the handlers on the first call (it needs the application object); a
    // handler that cannot be installed is left out.
    static void registerCleanup(QObject *owner, Cleanup cleanup);

    // A request from the event loop's thread; `reason` names it in the log.
    static void request(const QString &reason);
};

} // namespace kivo

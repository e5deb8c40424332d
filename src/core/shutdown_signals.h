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
// registered clean-up on the event loop, once; the program then leaves through its event
// loop's normal exit (so that its objects are torn down in order) as soon as the clean-up
// is done, and after kBound at the latest.
class ShutdownSignals {
public:
    static constexpr std::chrono::milliseconds kBound{3000};
    using Cleanup = std::function<QCoro::Task<>()>;
    // Ends the program's event loop with exit code 0.
    using Exit = std::function<void()>;

    // `cleanup` answers the requests while `owner` lives; the newest living one is run,
    // and then its `exit` (empty: QCoreApplication::exit(0)). Installs the handlers on the
    // first call (it needs the application object); a handler that cannot be installed
    // is left out.
    static void registerCleanup(QObject *owner, Cleanup cleanup, Exit exit = {});

    // A request from the event loop's thread; `reason` names it in the log.
    static void request(const QString &reason);
};

} // namespace kivo

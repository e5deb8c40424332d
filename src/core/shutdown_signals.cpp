#include "core/shutdown_signals.h"

#include "core/async.h"
#include "core/log.h"

#include <QCoreApplication>
#include <QList>
#include <QPointer>
#include <QTimer>

#include <QEventLoop>

#include <cerrno>
#include <utility>

#ifdef Q_OS_WIN
#include <QAbstractEventDispatcher>
#include <QAbstractNativeEventFilter>
#include <windows.h>
#else
#include <QSocketNotifier>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace kivo {

namespace {

struct Registered {
    QPointer<QObject> owner;
    ShutdownSignals::Cleanup cleanup;
    ShutdownSignals::Exit exit;
};

QList<Registered> &registered()
{
    static QList<Registered> list;
    return list;
}

// The loop that runs the clean-up inside the end of the session's message, if any.
QPointer<QEventLoop> &sessionEndLoop()
{
    static QPointer<QEventLoop> loop;
    return loop;
}

bool g_left = false;

// Once: the clean-up done, or its bound passed.
void leave(const ShutdownSignals::Exit &exit)
{
    if (std::exchange(g_left, true))
        return;
    if (QEventLoop *loop = sessionEndLoop())
        loop->quit();
    if (exit)
        exit();
    else
        QCoreApplication::exit(0);
}

QCoro::Task<> runCleanup(ShutdownSignals::Cleanup cleanup, ShutdownSignals::Exit exit)
{
    try {
        co_await cleanup();
    } catch (...) {
    }
    leave(exit);
}

#ifdef Q_OS_WIN

BOOL WINAPI onConsoleEvent(DWORD type)
{
    QString reason;
    switch (type) {
    case CTRL_C_EVENT: reason = QStringLiteral("Ctrl+C"); break;
    case CTRL_CLOSE_EVENT: reason = QStringLiteral("the console is closing"); break;
    case CTRL_LOGOFF_EVENT: reason = QStringLiteral("the user is logging off"); break;
    case CTRL_SHUTDOWN_EVENT: reason = QStringLiteral("the system is shutting down"); break;
    default: return FALSE;
    }
    // Runs on a thread of its own: the work goes to the event loop.
    QCoreApplication *app = QCoreApplication::instance();
    if (app == nullptr)
        return FALSE;
    QMetaObject::invokeMethod(app, [reason] { ShutdownSignals::request(reason); }, Qt::QueuedConnection);
    // Windows ends the process as soon as this returns from any event but Ctrl+C: the
    // clean-up gets its time here (the event loop exits the process before this ends).
    if (type != CTRL_C_EVENT)
        Sleep(DWORD(ShutdownSignals::kBound.count()) + 500);
    return TRUE;
}

// The end of the user's session reaches the top-level windows; the host offers their
// messages to these filters. Once WM_ENDSESSION has been answered Windows may end the
// process at any moment, so the clean-up runs inside it: the one place where the event
// loop is run from within a message, bounded like every clean-up here.
class SessionEndFilter : public QAbstractNativeEventFilter {
public:
    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result) override
    {
        if (eventType != "windows_generic_MSG")
            return false;
        const MSG *msg = static_cast<const MSG *>(message);
        if (msg->message == WM_QUERYENDSESSION) {
            *result = TRUE;
            return true;
        }
        if (msg->message != WM_ENDSESSION || msg->wParam == FALSE)
            return false;
        QEventLoop loop;
        sessionEndLoop() = &loop;
        ShutdownSignals::request(QStringLiteral("the session is ending"));
        if (!g_left)
            loop.exec(); // until the clean-up is done, or its bound has passed
        *result = 0;
        return true;
    }
};

void install()
{
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
    static SessionEndFilter filter;
    QCoreApplication::instance()->installNativeEventFilter(&filter);
}

#else

int g_signalPipe[2] = {-1, -1};

void onSignal(int number)
{
    // The interrupted code may be about to read errno.
    const int saved = errno;
    const unsigned char c = static_cast<unsigned char>(number);
    (void)!::write(g_signalPipe[1], &c, 1);
    errno = saved;
}

QString signalName(int number)
{
    switch (number) {
    case SIGINT: return QStringLiteral("SIGINT");
    case SIGTERM: return QStringLiteral("SIGTERM");
    case SIGHUP: return QStringLiteral("SIGHUP");
    default: return QStringLiteral("signal %1").arg(number);
    }
}

void install()
{
    // The handler only writes the signal's number; the event loop reads it.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0)
        return;
    ::fcntl(g_signalPipe[1], F_SETFL, ::fcntl(g_signalPipe[1], F_GETFL) | O_NONBLOCK);
    auto *notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] {
        unsigned char c = 0;
        if (::read(g_signalPipe[0], &c, 1) == 1)
            ShutdownSignals::request(signalName(c));
    });
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction before {};
        // Started under nohup: the hang-up stays ignored, as the user asked.
        if (number == SIGHUP && ::sigaction(number, nullptr, &before) == 0 && before.sa_handler == SIG_IGN)
            continue;
        ::sigaction(number, &sa, nullptr);
    }
}

#endif

} // namespace

void ShutdownSignals::registerCleanup(QObject *owner, Cleanup cleanup, Exit exit)
{
    static bool installed = false;
    if (!installed && QCoreApplication::instance() != nullptr) {
        installed = true;
        install();
    }
    registered().removeIf([](const Registered &r) { return r.owner.isNull(); });
    registered().append(Registered{owner, std::move(cleanup), std::move(exit)});
}

void ShutdownSignals::request(const QString &reason)
{
    static bool ending = false;
    if (ending)
        return;
    ending = true;
    Log::line(QStringLiteral("ShutdownSignals: ") + reason + QStringLiteral(", cleaning up before the exit"));
    QCoreApplication *app = QCoreApplication::instance();
    for (qsizetype i = registered().size() - 1; i >= 0; --i) {
        const Registered r = registered().at(i);
        if (r.owner) {
            // The clean-up ends the engine by force well before this.
            QTimer::singleShot(kBound, app, [exit = r.exit] {
                Log::line(QStringLiteral("ShutdownSignals: the clean-up took longer than %1 ms, exiting").arg(kBound.count()));
                leave(exit);
            });
            spawn(app, [cleanup = r.cleanup, exit = r.exit] { return runCleanup(cleanup, exit); },
                  QStringLiteral("ShutdownSignals: clean-up failed"));
            return;
        }
    }
    leave({});
}

} // namespace kivo

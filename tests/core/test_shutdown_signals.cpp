// The end-of-program requests on a real signal: the handler leaves errno as the
// interrupted code had it, even when its notice cannot be written (the socket full, as
// under a storm of signals), and the clean-up is followed by the registered exit, from
// the event loop, never by a process exit that would skip the program's teardown.
#include "core/log.h"
#include "core/shutdown_signals.h"

#include <QCoreApplication>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

using namespace kivo;

namespace {

bool g_finished = false;

} // namespace

class TestShutdownSignals : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        Log::setConsoleEnabled(false);
        // An exit from inside the clean-up would end the run here, as if all had passed.
        std::atexit([] {
            if (!g_finished) {
                std::fputs("the program was ended from inside its clean-up\n", stderr);
                ::_exit(3);
            }
        });
    }

    void signalsEndThroughTheEventLoop()
    {
        int cleanups = 0;
        int exits = 0;
        QObject owner;
        ShutdownSignals::registerCleanup(&owner, [&cleanups]() -> QCoro::Task<> {
            ++cleanups;
            co_return;
        }, [&exits, &cleanups] {
            QVERIFY(cleanups == 1); // after the clean-up
            ++exits;
        });

        // Until the handler's notices no longer fit: its write fails then, and errno with it.
        bool full = false;
        for (int i = 0; i < 100000 && !full; ++i) {
            errno = EDOM;
            ::raise(SIGTERM);
            QCOMPARE(errno, EDOM);
            full = i > 2000;
        }
        QCOMPARE(cleanups, 0); // the event loop answers, not the handler

        QTRY_COMPARE(exits, 1);
        QCOMPARE(cleanups, 1);
        QTest::qWait(100);
        QCOMPARE(exits, 1); // once, however many signals came
        QVERIFY(Log::lines().contains(QStringLiteral("ShutdownSignals: SIGTERM, cleaning up before the exit")));
        g_finished = true;
    }
};

QTEST_GUILESS_MAIN(TestShutdownSignals)
#include "test_shutdown_signals.moc"

// What the window costs while it sits there: the CPU share of the app (its services and
// its window, one process) over 30 s with the window shown and connected, the flame
// flickering, then over 30 s with the window hidden while still connected, as in the
// tray. On a private X server, against the local demo stack; the engine and the
// emulators are processes of their own and not counted. The demo stack's peers share the
// process: they answer the tunnel ping's page request every 10 s and the silent panel
// refresh every 90 s, so the figure is a little above the app's own.
//   bench_idle_cpu [seconds, at least 10]
#include "demo_stack.h"

#include "app/desktop.h"
#include "app/main_window.h"
#include "core/log.h"
#include "screens/kivo_vpn_app.h"
#include "services/auth_service.h"
#include "services/vpn_provider.h"
#include "support/xvfb.h"
#include "theme/app_theme.h"
#include "widgets/frame_clock.h"

#include <QApplication>
#include <QCoro/QCoroTimer>

#include <sys/resource.h>

#include <cstdio>

using namespace kivo;
using namespace kivo::test;

namespace {

int g_seconds = 30;

double cpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Share {
    double percent;
    quint64 frames;
};

// The process's CPU time over `seconds` of wall time, as a share of one core.
QCoro::Task<Share> measure(int seconds)
{
    const double cpu0 = cpuSeconds();
    const quint64 frames0 = FrameClock::instance().frames();
    QElapsedTimer wall;
    wall.start();
    co_await QCoro::sleepFor(std::chrono::seconds(seconds));
    const double cpu = cpuSeconds() - cpu0;
    co_return Share{100.0 * cpu / (double(wall.nsecsElapsed()) / 1e9), FrameClock::instance().frames() - frames0};
}

QCoro::Task<int> run()
{
    DemoStack stack;
    QString error;
    if (!DemoStack::enginePortsFree()) {
        std::printf("bench_idle_cpu: the engine ports are taken\n");
        co_return 1;
    }
    if (!stack.start(true, &error)) {
        std::printf("bench_idle_cpu: the demo stack did not start: %s\n", qPrintable(error));
        co_return 1;
    }
    std::unique_ptr<ServiceTree> tree;
    int code = 0;
    try {
        tree = co_await stack.signedInApp(QStringLiteral("idle@kivo.test"), QStringLiteral("Idle-Pass-1234"));
        AppTheme::prepareApplication();
        MainWindow window;
        WindowManager manager(&window);
        FrameClock::instance().watchWindow(&window);
        window.setContent(new KivoVpnApp(tree->screenServices(), tree->configLoaded()));
        manager.prepareAndShow();
        VpnProvider &vpn = tree->vpnProvider();
        co_await vpn.toggle(tree->authService().hasPremiumAccess());
        if (vpn.status() != VpnStatus::connected)
            throw AppException(QStringLiteral("did not connect: ") + vpn.errorMessage().value_or(QString()));
        // Let the brightness ramp and the start-up work settle.
        co_await QCoro::sleepFor(std::chrono::seconds(2));
        const Share shown = co_await measure(g_seconds);
        window.hide();
        co_await QCoro::sleepFor(std::chrono::seconds(1));
        const Share hidden = co_await measure(g_seconds);
        std::printf("bench_idle_cpu: %d s each, connected\n", g_seconds);
        std::printf("  window shown, flame animating: %6.2f %% of a core, %llu frames (target <= 5 %%)\n", shown.percent,
                    static_cast<unsigned long long>(shown.frames));
        std::printf("  window hidden:                 %6.2f %% of a core, %llu frames (target <= 0.1 %%)\n",
                    hidden.percent, static_cast<unsigned long long>(hidden.frames));
        co_await vpn.toggle();
    } catch (const std::exception &e) {
        std::printf("bench_idle_cpu: %s\n", qPrintable(errorText(e)));
        code = 1;
    }
    co_await DemoStack::shutDown(std::move(tree));
    co_return code;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1)
        g_seconds = std::max(10, atoi(argv[1]));
    Xvfb xvfb;
    const QString problem = xvfb.start({QStringLiteral("-screen"), QStringLiteral("0"), QStringLiteral("1600x1000x24")});
    if (!problem.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(problem));
        return 1;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    Log::setConsoleEnabled(false);
    return DemoStack::exec(app, &run);
}

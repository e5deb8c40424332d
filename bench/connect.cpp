// The power toggle on the local demo stack, as the user feels it: the median over 20
// runs of toggle -> connected (panel sync with the premium check, engine start, desktop
// proxy) and of toggle -> disconnected (proxy restored, engine ended), for a signed-in
// free user. The engine is Debian's v2ray behind the test adapter; the desktop proxy is
// GNOME's settings (GIO over a key file) and KDE's kioslaverc in a private HOME.
// For the median run of each it prints where the time went: every step the program
// marks (requests, settings reads and writes, the engine's start, the proxy) on a
// timeline from the toggle, and the time no step covers.
#include "demo_stack.h"

#include "core/log.h"
#include "core/timing.h"
#include "services/auth_service.h"
#include "services/marzban_service.h"
#include "services/vpn_windows_service.h"
#include "services/vpn_provider.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include "bench_breakdown.h"
#include "bench_stats.h"

#include <cstdio>
#include <vector>

using namespace kivo;
using namespace kivo::test;

using kivo::benchmarks::median;
using namespace kivo::benchmarks;

namespace {

constexpr int kRuns = 20;

void report(const char *what, const std::vector<double> &ms, const char *target)
{
    const auto [lo, hi] = std::minmax_element(ms.begin(), ms.end());
    std::printf("%-26s median %7.1f ms   min %7.1f   max %7.1f", what, median(ms), *lo, *hi);
    if (target)
        std::printf("   (target %s)", target);
    std::printf("\n");
}

QCoro::Task<int> bench()
{
    DemoStack stack;
    QString error;
    if (!stack.start(true, &error)) {
        std::printf("the demo stack did not start: %s\n", qPrintable(error));
        co_return 1;
    }
    std::unique_ptr<ServiceTree> tree;
    int code = 0;
    try {
        tree = co_await stack.signedInApp(QStringLiteral("bench@kivo.test"), QStringLiteral("Bench-Pass-1234"));
        VpnProvider &vpn = tree->vpnProvider();
        const bool premium = tree->authService().hasPremiumAccess();
        std::vector<double> up, down;
        std::vector<Run> upRuns, downRuns;
        timing::setRecorder(&record);
        for (int i = 0; i < kRuns; ++i) {
            Clock::time_point from = Clock::now();
            co_await vpn.toggle(premium);
            up.push_back(endRun(upRuns, from));
            if (vpn.status() != VpnStatus::connected)
                throw AppException(QStringLiteral("run %1 did not connect: %2").arg(i).arg(vpn.errorMessage().value_or(QString())));
            from = Clock::now();
            co_await vpn.toggle();
            down.push_back(endRun(downRuns, from));
            if (vpn.status() != VpnStatus::disconnected)
                throw AppException(QStringLiteral("run %1 did not disconnect").arg(i));
        }
        timing::setRecorder(nullptr);
        // The parts, each alone: the panel sync, the engine start with the proxy, and the
        // proxy switch-off with the engine's end.
        std::vector<double> sync, start, stop;
        MarzbanService &marzban = tree->marzbanService();
        VpnWindowsService &engine = vpn.windowsService();
        const QString link = vpn.currentLink().value_or(QString());
        for (int i = 0; i < kRuns; ++i) {
            QElapsedTimer clock;
            clock.start();
            co_await marzban.syncUser(premium, vpn.freeLimit());
            sync.push_back(double(clock.nsecsElapsed()) / 1e6);
            clock.restart();
            co_await engine.start(link);
            start.push_back(double(clock.nsecsElapsed()) / 1e6);
            clock.restart();
            co_await engine.emergencyCleanup();
            stop.push_back(double(clock.nsecsElapsed()) / 1e6);
        }
        std::printf("bench_connect: %d runs, signed-in free user, one panel\n", kRuns);
        report("toggle -> connected", up, "<= 75 ms");
        report("  panel sync alone", sync, nullptr);
        report("  engine start + proxy", start, nullptr);
        report("toggle -> disconnected", down, "< 10 ms");
        report("  proxy off + engine end", stop, nullptr);
        breakdown("toggle -> connected", medianRun(upRuns));
        breakdown("toggle -> disconnected", medianRun(downRuns));
    } catch (const std::exception &e) {
        std::printf("bench_connect failed: %s\n", qPrintable(errorText(e)));
        code = 1;
    }
    co_await DemoStack::shutDown(std::move(tree));
    co_return code;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Log::setConsoleEnabled(qEnvironmentVariableIsSet("KIVO_BENCH_LOG"));
    return DemoStack::exec(app, &bench);
}

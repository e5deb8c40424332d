// How much `start` adds to the engine's own start-up: the median over 20 runs of
// (a) `start(link)` until it returns (the engine's HTTP inbound accepts connections),
// (b) the same engine spawned directly until its HTTP inbound accepts, polled every 1 ms,
// and (c) `start` with the real desktop proxy (GNOME's settings in a key file, KDE's
// kioslaverc) in a private HOME, for comparison. The engine is Debian's v2ray behind the test adapter.
// For the median start of (a) and (c) it prints where the time went, step by step.

#include "desktop_fixture.h"
#include "geoip_dat.h"
#include "task_error.h"
#include "vless_server.h"
#include "support/null_platform.h"

#include "core/log.h"
#include "platform/command_runner.h"
#include "platform/engine_sweep.h"
#include "platform/linux/desktop_system_proxy.h"
#include "platform/linux/pid_file_engine_sweep.h"
#include "platform/system_proxy.h"
#include "services/vpn_windows_service.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include "bench_breakdown.h"
#include "bench_stats.h"

#include <cstdio>

using namespace kivo;
using namespace kivo::testpeers;

using kivo::benchmarks::median;

namespace {

constexpr int kRuns = 20;

void waitPortsFree()
{
    for (int i = 0; i < 500 && (isListening(quint16(kHttpPort)) || isListening(quint16(kSocksPort))); ++i)
        QThread::msleep(10);
}

void waitCleanup(const VpnWindowsService &service)
{
    QElapsedTimer t;
    t.start();
    while (!service.startupCleanupDone() && t.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// The median of the starts; `runs` gets each start's steps.
double timeStarts(VpnWindowsService &service, const QString &link, std::vector<kivo::benchmarks::Run> &runs)
{
    std::vector<double> ms;
    kivo::timing::setRecorder(&kivo::benchmarks::record);
    for (int i = 0; i < kRuns; ++i) {
        const auto from = kivo::timing::Clock::now();
        const QString error = taskError(service.start(link));
        const double elapsed = kivo::benchmarks::endRun(runs, from);
        if (!error.isEmpty()) {
            std::fprintf(stderr, "start failed: %s\n", qPrintable(error));
            std::exit(1);
        }
        ms.push_back(elapsed);
        taskError(service.emergencyCleanup());
        waitPortsFree();
    }
    kivo::timing::setRecorder(nullptr);
    kivo::benchmarks::marks().clear();
    return median(ms);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Log::setConsoleEnabled(false);
    if (isListening(quint16(kHttpPort)) || isListening(quint16(kSocksPort)) || isListening(quint16(kApiPort))) {
        std::fprintf(stderr, "something listens on 10808, 10809 or 15490\n");
        return 1;
    }

    QTemporaryDir dir;
    const QString engines = dir.path() + QStringLiteral("/engines");
    const QString work = dir.path() + QStringLiteral("/work");
    QDir().mkpath(engines);
    QFile::copy(QStringLiteral(KIVO_V2RAY_ADAPTER), engines + QStringLiteral("/xray"));
    QFile geoip(engines + QStringLiteral("/geoip.dat"));
    geoip.open(QIODevice::WriteOnly);
    geoip.write(privateGeoIpDat());
    geoip.close();
    // The engine listens whether or not its server answers; none is needed here.
    const QString link = QStringLiteral("vless://5e0b8f4e-3c1d-4a7b-9f2e-6d8c1b0a9e37@localhost:9?security=tls&type=tcp");

    EngineServiceOptions options;
    options.engineDir = engines;
    options.workDir = work;
    options.fallbackServer = QStringLiteral("192.0.2.10");

    kivo::test::NullSystemProxy noProxy;
    PidFileEngineSweep sweep(work + QStringLiteral("/engine.pid"));
    double viaStart = 0;
    std::vector<kivo::benchmarks::Run> bareRuns, desktopRuns;
    {
        VpnWindowsService service(options, &noProxy, &sweep);
        waitCleanup(service);
        viaStart = timeStarts(service, link, bareRuns);
    }

    // The engine alone, on the configuration `start` wrote.
    std::vector<double> own;
    for (int i = 0; i < kRuns; ++i) {
        QProcess engine;
        engine.setWorkingDirectory(work);
        engine.setProgram(engines + QStringLiteral("/xray"));
        engine.setArguments({QStringLiteral("run"), QStringLiteral("-c"), QStringLiteral("config.json")});
        QElapsedTimer t;
        t.start();
        engine.start();
        while (!isListening(quint16(kHttpPort)) && t.elapsed() < 5000)
            QThread::usleep(1000);
        own.push_back(double(t.nsecsElapsed()) / 1e6);
        engine.terminate();
        engine.waitForFinished(3000);
        waitPortsFree();
    }
    const double engineOwn = median(own);

    PrivateDesktop desktop;
    ProcessCommandRunner runner({}, desktop.environment());
    DesktopSystemProxy desktopProxy(runner, dir.path() + QStringLiteral("/state/journal.json"));
    double withDesktop = 0;
    {
        VpnWindowsService service(options, &desktopProxy, &sweep);
        waitCleanup(service);
        withDesktop = timeStarts(service, link, desktopRuns);
    }

    std::printf("engine_start: median of %d runs, milliseconds\n", kRuns);
    std::printf("  %-44s %8.1f\n", "start(link) until ready (no system proxy)", viaStart);
    std::printf("  %-44s %8.1f\n", "engine alone, spawn until its port accepts", engineOwn);
    std::printf("  %-44s %8.1f   (target: at most 10)\n", "cost of start above the engine", viaStart - engineOwn);
    std::printf("  %-44s %8.1f\n", "start(link) with the desktop proxy", withDesktop);
    kivo::benchmarks::breakdown("start(link), no system proxy", kivo::benchmarks::medianRun(bareRuns));
    kivo::benchmarks::breakdown("start(link) with the desktop proxy", kivo::benchmarks::medianRun(desktopRuns));
    return 0;
}

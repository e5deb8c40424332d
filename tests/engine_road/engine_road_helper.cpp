// A client process for the engine-road tests: builds the engine service with the real
// Linux system proxy and sweep, connects, and then lives until it is interrupted or
// killed. Prints "started PID" once connected; when the start fails, "failed: TEXT" and
// then the log's lines, each after "log: ". A line "stop" on its input disconnects (the
// engine ended, the proxy switched off), prints "stopped" and ends with exit code 0; the
// Windows tests under Wine use it, where no signal reaches the program.
//
// usage: engine_road_helper ENGINE_DIR WORK_DIR STATE_DIR LINK

#include "core/failures.h"
#include "core/log.h"
#include "platform/command_runner.h"
#include "platform/engine_sweep.h"
#include "platform/system_proxy.h"
#include "services/vpn_windows_service.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>

#include <optional>

#include <QMetaObject>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

using namespace kivo;

namespace {

QCoro::Task<> connect(VpnWindowsService &service, QString link)
{
    try {
        co_await service.start(link);
        std::printf("started %lld\n", static_cast<long long>(service.enginePid().value_or(0)));
    } catch (const std::exception &e) {
        std::printf("failed: %s\n", qPrintable(errorText(e)));
        for (const QString &line : Log::lines())
            std::printf("log: %s\n", qPrintable(line));
        std::fflush(stdout);
        std::exit(2);
    }
    std::fflush(stdout);
}

QCoro::Task<> disconnect(VpnWindowsService &service)
{
    co_await service.emergencyCleanup();
    std::printf("stopped\n");
    std::fflush(stdout);
    QCoreApplication::exit(0);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 5) {
        std::fprintf(stderr, "usage: engine_road_helper ENGINE_DIR WORK_DIR STATE_DIR LINK\n");
        return 64;
    }
    Log::setConsoleEnabled(false);
    ProcessCommandRunner runner;
    const auto proxy = createSystemProxy(runner, args[3]);
    const auto sweep = createEngineSweep(runner, args[2]);
    EngineServiceOptions options;
    options.engineDir = args[1];
    options.workDir = args[2];
    options.fallbackServer = QStringLiteral("192.0.2.10");
    VpnWindowsService service(options, proxy.get(), sweep.get());
    auto task = connect(service, args[4]);
    std::optional<QCoro::Task<>> stopping;
    std::thread([&app, &service, &stopping] {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line.rfind("stop", 0) == 0) {
                QMetaObject::invokeMethod(&app, [&service, &stopping] { stopping.emplace(disconnect(service)); });
                return;
            }
        }
    }).detach();
    return app.exec();
}

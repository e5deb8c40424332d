#include "core/log.h"
#include "platform/command_runner.h"
#include "platform/linux/pid_file_engine_sweep.h"
#include "platform/system_proxy.h"
#include "services/vpn_windows_service.h"
#include "support/null_platform.h"

#include <QCoro/QCoroTimer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>

#include <signal.h>

using namespace kivo;

namespace {

// A proxy that answers slowly (as `reg` does on Windows) and reports our own tunnel left
// behind by a crash.
class SlowStaleProxy : public SystemProxy {
public:
    int calls = 0;
    QCoro::Task<> enable(QString, QStringList, OnFailure) override { co_return; }
    QCoro::Task<> enableKeepingBypass(QString) override { co_return; }
    QCoro::Task<> disable() override
    {
        ++calls;
        co_return;
    }
    bool disableNow() override
    {
        ++calls;
        return true;
    }
    bool enableKeepingBypassNow(QString) override { return true; }
    QCoro::Task<bool> isEnabled() override
    {
        ++calls;
        co_await QCoro::sleepFor(std::chrono::milliseconds(100));
        co_return true;
    }
    QCoro::Task<QString> server() override
    {
        ++calls;
        co_return QStringLiteral("127.0.0.1:10809");
    }
};

bool processRuns(qint64 pid)
{
    return pid > 0 && ::kill(pid_t(pid), 0) == 0;
}

} // namespace

// Object lifetimes of the engine service. Run under valgrind: a coroutine that resumes
// into a freed service shows as an invalid read there, whatever it then happens to do.
class EngineLifetimeTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Destroyed while its start-up clean-up waits for the proxy: the clean-up stops there.
    void serviceDestroyedDuringStartUpCleanUp()
    {
        Log::setConsoleEnabled(false);
        QTemporaryDir dir;
        SlowStaleProxy proxy;
        PidFileEngineSweep sweep(dir.path() + QStringLiteral("/engine.pid"));
        auto service = std::make_unique<VpnWindowsService>(EngineServiceOptions{}, &proxy, &sweep);
        QVERIFY(!service->startupCleanupDone());
        service.reset();
        QTest::qWait(300);
        QCOMPARE(proxy.calls, 1); // the first question only
        QVERIFY(!Log::lines().contains(QStringLiteral("VpnWindowsService: Detected stale proxy from previous crash, cleaning up")));
    }

    // Destroyed while it waits for a started engine to open its port: the start is never
    // resumed, nothing of the service runs again, and the engine ends with it.
    void serviceDestroyedWhileTheEngineStarts()
    {
        Log::setConsoleEnabled(false);
        QTemporaryDir dir;
        QDir().mkpath(dir.filePath(QStringLiteral("engines")));
        QFile engine(dir.filePath(QStringLiteral("engines/xray")));
        QVERIFY(engine.open(QIODevice::WriteOnly));
        engine.write("#!/bin/sh\nexec sleep 30\n");
        engine.close();
        engine.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

        test::NullSystemProxy proxy;
        PidFileEngineSweep sweep(dir.path() + QStringLiteral("/engine.pid"));
        EngineServiceOptions options;
        options.engineDir = dir.filePath(QStringLiteral("engines"));
        options.workDir = dir.filePath(QStringLiteral("work"));
        options.readyTimeoutMs = 2000;
        auto service = std::make_unique<VpnWindowsService>(options, &proxy, &sweep);
        QVERIFY(QTest::qWaitFor([&] { return service->startupCleanupDone(); }, 5000));

        QCoro::Task<> start = service->start(
            QStringLiteral("vless://0b6c3f9e-8d1a-4f7e-9a3b-2c5d6e7f8a9b@192.0.2.7:443?security=tls&type=tcp&sni=host.example#Lifetime"));
        QVERIFY(QTest::qWaitFor([&] { return service->enginePid().has_value(); }, 5000));
        const qint64 pid = *service->enginePid();
        QTest::qWait(100); // a few rounds of the readiness wait
        const qsizetype lines = Log::lines().size();
        service.reset();
        QTest::qWait(300);
        QVERIFY(!start.isReady());
        QCOMPARE(Log::lines().mid(lines), QStringList());
        QVERIFY(QTest::qWaitFor([pid] { return !processRuns(pid); }, 5000));
    }

    // A runner destroyed while its tool runs ends the tool, and the waiting caller is never
    // resumed (it belonged to something destroyed with the runner).
    void runnerDestroyedWhileItsToolRuns()
    {
        auto runner = std::make_unique<ProcessCommandRunner>();
        QCoro::Task<CommandOutput> run = runner->run(QStringLiteral("sleep"), {QStringLiteral("0.3")});
        QTest::qWait(50);
        runner.reset();
        QTest::qWait(600);
        QVERIFY(!run.isReady());
    }
};

QTEST_GUILESS_MAIN(EngineLifetimeTest)
#include "tst_engine_lifetime.moc"

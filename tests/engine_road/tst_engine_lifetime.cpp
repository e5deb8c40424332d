#include "core/log.h"
#include "platform/linux/pid_file_engine_sweep.h"
#include "platform/system_proxy.h"
#include "services/vpn_windows_service.h"

#include <QCoro/QCoroTimer>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>

using namespace kivo;

namespace {

// A proxy that answers slowly (as `reg` does on Windows) and reports our own tunnel left
// behind by a crash.
class SlowStaleProxy : public SystemProxy {
public:
    int calls = 0;
    QCoro::Task<> enable(QString, QStringList) override { co_return; }
    QCoro::Task<> enableKeepingBypass(QString) override { co_return; }
    QCoro::Task<> disable() override
    {
        ++calls;
        co_return;
    }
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
};

QTEST_GUILESS_MAIN(EngineLifetimeTest)
#include "tst_engine_lifetime.moc"

// The service tree destroyed while its services wait on the network (the start-up
// synchronisation asking the backend for a panel's admin token): the answer that comes
// afterwards resumes nothing. Run under valgrind, so that a coroutine resumed into a
// freed service fails the test instead of passing by luck.
#include "core/log.h"
#include "peers/functions_peer.h"
#include "peers/peer_process.h"
#include "platform/memory_settings_store.h"
#include "screens/screen_rig.h"
#include "services/app_dio.h"
#include "services/marzban_service.h"
#include "services/remote_config_service.h"
#include "services/vpn_provider.h"
#include "services/vpn_windows_service.h"
#include "support/null_platform.h"
#include "support/wait.h"

#include <QCoro/QCoroSignal>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTest>

using namespace kivo;
using namespace kivo::test;
using namespace std::chrono_literals;

// A store whose writes, and the reads of one key, wait until it is released.
class HeldStore : public MemorySettingsStore {
    Q_OBJECT
public:
    QString heldKey;
    int waiting = 0;

    QCoro::Task<std::optional<QString>> read(QString key) override
    {
        if (key == heldKey)
            co_await hold();
        co_return co_await MemorySettingsStore::read(key);
    }
    QCoro::Task<> write(QString key, QString value) override
    {
        co_await hold();
        co_await MemorySettingsStore::write(key, value);
    }
    void release()
    {
        m_holding = false;
        Q_EMIT released();
    }

Q_SIGNALS:
    void released();

private:
    QCoro::Task<> hold()
    {
        if (!m_holding)
            co_return;
        ++waiting;
        co_await qCoro(this, &HeldStore::released);
        --waiting;
    }
    bool m_holding = true;
};

class TestTreeTeardown : public QObject {
    Q_OBJECT
    FunctionsPeer m_peer;

    // The services offline but for the functions peer.
    std::unique_ptr<ScreenRig> rig()
    {
        AppConfig c;
        c.apiKey = QStringLiteral("teardown-test-api-key-0123456789abcdef");
        c.projectId = QStringLiteral("demo-kivo");
        const QString closed = QStringLiteral("http://127.0.0.1:%1").arg(freeLoopbackPort());
        c.accountsOrigin = closed;
        c.secureTokenOrigin = closed;
        c.firestoreOrigin = closed;
        c.functionsUrl = m_peer.baseUrl();
        return std::make_unique<ScreenRig>(c);
    }

private Q_SLOTS:
    void initTestCase()
    {
        Log::setConsoleEnabled(false);
        QVERIFY(m_peer.start());
        const QString closed = QStringLiteral("https://127.0.0.1:%1").arg(freeLoopbackPort());
        m_peer.setPublicConfig(QJsonObject{
            {QStringLiteral("marzban_servers"),
             QJsonArray{QJsonObject{{QStringLiteral("name"), QStringLiteral("Panel")},
                                    {QStringLiteral("url"), closed},
                                    {QStringLiteral("inbounds"), QJsonArray{QStringLiteral("VLESS TCP REALITY")}}}}},
        });
    }

    void answerAfterTheTreeIsGone()
    {
        m_peer.setAnswerDelay(QStringLiteral("getMarzbanToken"), 1500ms);
        auto r = rig();
        r->tree().startBackend();
        QVERIFY(wait(r->tree().remoteConfigService().init()));
        // The provider's start-up synchronisation asks for the panel's admin token.
        r->tree().vpnProvider();
        QVERIFY(QTest::qWaitFor([this] { return m_peer.pending(QStringLiteral("getMarzbanToken")) == 1; }, 30000));
        r.reset();
        const qsizetype lines = Log::lines().size();
        QVERIFY(QTest::qWaitFor([this] { return m_peer.pending(QStringLiteral("getMarzbanToken")) == 0; }, 30000));
        QTest::qWait(500);
        // Nothing of the services ran again.
        QCOMPARE(Log::lines().mid(lines), QStringList());
    }

    // The connection controller alone destroyed while it waits on the settings store or on
    // the panel service, both of which live on and answer afterwards: nothing of the
    // controller runs again.
    void providerGoneWhileItWaits_data()
    {
        QTest::addColumn<QString>("waitsOn");
        QTest::newRow("a setting's write") << "write";
        QTest::newRow("a connect's panel synchronisation") << "sync";
    }

    void providerGoneWhileItWaits()
    {
        QFETCH(QString, waitsOn);
        QTemporaryDir dir;
        AppConfig config;
        config.dataDir = dir.path();
        config.engineDir = dir.filePath(QStringLiteral("no-engines"));
        HeldStore store;
        store.values.insert(QStringLiteral("mz_username"), QStringLiteral("kivo_user"));
        if (waitsOn == QLatin1String("sync"))
            store.heldKey = QStringLiteral("mz_username");
        test::NullSystemProxy proxy;
        test::NullEngineSweep sweep;
        MarzbanService marzban(config, &store, nullptr);
        EngineServiceOptions engine = EngineServiceOptions::fromConfig(config);
        engine.workDir = dir.filePath(QStringLiteral("xray"));
        auto vpn = std::make_unique<VpnProvider>(VpnProvider::Options::fromConfig(config), &marzban, nullptr, &store,
                                                 std::make_unique<VpnWindowsService>(engine, &proxy, &sweep));
        if (waitsOn == QLatin1String("write")) {
            // Once the start-up synchronisation is done, only the setting's write waits.
            QVERIFY(QTest::qWaitFor([&] { return marzban.lastUser().has_value(); }, 10000));
            QCOMPARE(store.waiting, 0);
            spawn(vpn.get(), [p = vpn.get()] { return p->setKillSwitch(true); });
            QVERIFY(QTest::qWaitFor([&] { return store.waiting == 1; }, 5000));
        } else {
            // The start-up refresh waits in the panel service; the connect queues behind it.
            QVERIFY(QTest::qWaitFor([&] { return store.waiting == 1; }, 5000));
            spawn(vpn.get(), [p = vpn.get()] { return p->toggle(false); });
            QCOMPARE(vpn->status(), VpnStatus::connecting);
        }
        vpn.reset();
        const qsizetype lines = Log::lines().size();
        const int holder = store.waiting;
        store.release();
        QVERIFY(QTest::qWaitFor([&] { return store.waiting == 0; }, 5000));
        QCOMPARE(holder, 1);
        QTest::qWait(300);
        QCOMPARE(Log::lines().mid(lines).filter(QStringLiteral("VpnProvider")), QStringList());
        if (waitsOn == QLatin1String("write"))
            QCOMPARE(store.values.value(QStringLiteral("kill_switch")), QStringLiteral("true"));
        else
            QVERIFY(marzban.lastUser().has_value());
    }
};

QTEST_GUILESS_MAIN(TestTreeTeardown)
#include "test_tree_teardown.moc"

// The service tree destroyed while its services wait on the network (the start-up
// synchronisation asking the backend for a panel's admin token): the answer that comes
// afterwards resumes nothing. Run under valgrind, so that a coroutine resumed into a
// freed service fails the test instead of passing by luck.
#include "core/log.h"
#include "peers/functions_peer.h"
#include "peers/peer_process.h"
#include "screens/screen_rig.h"
#include "services/remote_config_service.h"
#include "support/wait.h"

#include <QJsonArray>
#include <QTest>

using namespace kivo;
using namespace kivo::test;
using namespace std::chrono_literals;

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
};

QTEST_GUILESS_MAIN(TestTreeTeardown)
#include "test_tree_teardown.moc"

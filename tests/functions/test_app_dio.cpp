/*
 * Tests AppDio's cloud-function calls against a local FunctionsPeer. Each case scripts the peer's
 * answer, builds an AppDio with the test token provider and awaits callFunction through wait(). It
 * then checks the returned object, the request the peer recorded and the exact "AppDio:" log
 * lines. The peer starts once and accepts one token. init() clears its scripts and recorded calls,
 * resets the token provider and clears the log, so every data row starts from the same state.
 */
#include "core/log.h"
#include "peers/functions_peer.h"
#include "peers/peer_process.h"
#include "services/app_dio.h"
#include "services/remote_config_service.h"
#include "support/wait.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

using namespace kivo;
using namespace kivo::test;

namespace {

// A token provider whose answer and failure the test sets, and which records how it was asked.
// request() uses asked and lastForce to check that AppDio asked once and did not force a refresh.
class FixedTokens : public IdTokenProvider {
public:
    // Empty means nobody is signed in: the "nobody signed in" row expects AppDio to send no
    // Authorization header at all.
    std::optional<QString> token;
    // When set, the provider throws before answering; tokenFailurePassesOnWithoutALine uses it to
    // check that no request leaves.
    bool fail = false;
    int asked = 0;
    // Starts true, so request()'s !lastForce check can only pass if AppDio really passed false.
    bool lastForce = true;
    QCoro::Task<std::optional<QString>> getSafeIdTokenForService(bool forceRefresh) override
    {
        // Counted before the throw, so a failing call is counted too.
        ++asked;
        lastForce = forceRefresh;
        if (fail)
            throw AppException(QStringLiteral("token store unreadable"));
        // A copy: GCC 12 moves from a bare member named in co_return.
        co_return std::optional<QString>(token);
    }
};

// Keeps only AppDio's lines, so lines from other components cannot break the exact list
// comparisons in answerShapes and failures.
QStringList appDioLines()
{
    return Log::lines().filter(QStringLiteral("AppDio:"));
}

} // namespace

class TestAppDio : public QObject {
    Q_OBJECT
    FunctionsPeer m_peer;
    // Each AppDio gets this object by pointer; init() resets it by assignment, so the address it
    // was given stays valid.
    FixedTokens m_tokens;

    // Only functionsUrl is set, pointing at the peer; failures copies this config and replaces the
    // URL for its refused row.
    AppConfig config() const
    {
        AppConfig c;
        c.functionsUrl = m_peer.baseUrl();
        return c;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Lines are still kept for Log::lines(), which the checks read; only console output is
        // muted.
        Log::setConsoleEnabled(false);
        QVERIFY(m_peer.start());
        // The peer accepts only this token; the 401 row sends another one and is refused.
        m_peer.acceptToken(QStringLiteral("user-token-123456"));
    }

    void init()
    {
        m_peer.clearScripts();
        m_peer.clearCalls();
        // A fresh object resets asked, fail and lastForce together; the signed-in token is then
        // put back.
        m_tokens = FixedTokens();
        m_tokens.token = QStringLiteral("user-token-123456");
        Log::clear();
    }

    // An answer that yields nothing is no failure, but its line says why it yielded
    // nothing (the remote configuration then shows the backend-error page).
    void answerShapes_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QJsonObject>("expected");
        QTest::addColumn<QString>("line"); // empty: none
        // A result member is unwrapped. Without one, the whole object comes back, and a result
        // that is no object leaves the body whole. Only bodies that are not a JSON object give an
        // empty object plus a reason.
        QTest::newRow("result object") << QByteArray(R"({"result":{"token":"t"}})") << QByteArray("application/json")
                                       << QJsonObject{{"token", "t"}} << QString();
        QTest::newRow("no result member") << QByteArray(R"({"token":"t"})") << QByteArray("application/json")
                                          << QJsonObject{{"token", "t"}} << QString();
        QTest::newRow("result that is text") << QByteArray(R"({"result":"ok","n":1})") << QByteArray("application/json")
                                             << QJsonObject{{"result", "ok"}, {"n", 1}} << QString();
        QTest::newRow("empty object") << QByteArray("{}") << QByteArray("application/json") << QJsonObject() << QString();
        QTest::newRow("list") << QByteArray("[1,2]") << QByteArray("application/json") << QJsonObject()
                              << "the body is JSON but no object";
        QTest::newRow("text") << QByteArray("fine") << QByteArray("text/plain") << QJsonObject() << "the body is not JSON";
        QTest::newRow("a page of a proxy in the way") << QByteArray("<html><body>Gateway</body></html>")
                                                      << QByteArray("text/html") << QJsonObject() << "the body is not JSON";
        QTest::newRow("broken JSON") << QByteArray(R"({"result":)") << QByteArray("application/json") << QJsonObject()
                                     << "the body is not JSON";
        QTest::newRow("empty body") << QByteArray() << QByteArray("application/json") << QJsonObject()
                                    << "the body is empty";
    }

    void answerShapes()
    {
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, contentType);
        QFETCH(QJsonObject, expected);
        QFETCH(QString, line);
        // The scripted answer is given for a single call.
        m_peer.script(QStringLiteral("getMarzbanServerLoad"), {200, body, contentType}, 1);
        AppDio dio(config(), &m_tokens);
        QCOMPARE(wait(dio.callFunction(QStringLiteral("getMarzbanServerLoad"), {{"serverIndex", 0}})), expected);
        // An empty reason means no AppDio line at all, even for the "{}" row whose result is also
        // empty.
        const QStringList expectedLines =
            line.isEmpty() ? QStringList()
                           : QStringList{QStringLiteral("AppDio: Cloud function 'getMarzbanServerLoad' answered no JSON object: ") + line};
        QCOMPARE(appDioLines(), expectedLines);
    }

    // The remote configuration cannot load and the app shows its backend-error page:
    // the log says why.
    void publicConfigThatIsNoJson()
    {
        // A 200 status with an HTML body is no HTTP failure, so the call yields an empty object
        // rather than throwing.
        m_peer.script(QStringLiteral("getPublicConfig"), {200, "<html>captive portal</html>", "text/html"}, 1);
        AppDio dio(config(), &m_tokens);
        RemoteConfigService remote(&dio);
        QVERIFY(!wait(remote.init()));
        // On failure the message prints every log line, showing what was logged instead.
        QVERIFY2(Log::lines().contains(
                     QStringLiteral("AppDio: Cloud function 'getPublicConfig' answered no JSON object: the body is not JSON")),
                 qPrintable(Log::lines().join(QLatin1Char('\n'))));
    }

    void request_data()
    {
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<QJsonObject>("data");
        QTest::addColumn<QByteArray>("body");
        // The body always wraps the data under "data", even when it is empty.
        QTest::newRow("signed in, empty data") << true << QJsonObject() << QByteArray(R"({"data":{}})");
        QTest::newRow("nobody signed in") << false << QJsonObject() << QByteArray(R"({"data":{}})");
        QTest::newRow("with data") << true << QJsonObject{{"serverIndex", 2}} << QByteArray(R"({"data":{"serverIndex":2}})");
    }

    void request()
    {
        QFETCH(bool, signedIn);
        QFETCH(QJsonObject, data);
        QFETCH(QByteArray, body);
        if (!signedIn)
            m_tokens.token.reset();
        AppDio dio(config(), &m_tokens);
        // No script is set, so the peer gives its own getPublicConfig answer, which carries
        // marzban_servers.
        const QJsonObject result = wait(dio.callFunction(QStringLiteral("getPublicConfig"), data));
        QVERIFY(result.contains("marzban_servers"));
        QCOMPARE(m_tokens.asked, 1);
        QVERIFY(!m_tokens.lastForce);
        QCOMPARE(m_peer.calls().size(), 1);
        const auto &call = m_peer.calls().first();
        QCOMPARE(call.body, body);
        QCOMPARE(call.contentType, QByteArray("application/json"));
        // Signed out, the header is absent, not "Bearer " with an empty token.
        QCOMPARE(call.authorization, signedIn ? QByteArray("Bearer user-token-123456") : QByteArray());
    }

    void failures_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QString>("line");
        // The line reads "error: <status> <message>"; with no HTTP answer, the status reads null.
        QTest::newRow("unauthenticated") << "401"
                                         << "AppDio: Cloud function 'getMarzbanToken' error: 401 Bad response: status code 401";
        QTest::newRow("server failure") << "500"
                                        << "AppDio: Cloud function 'getMarzbanToken' error: 500 Bad response: status code 500";
        QTest::newRow("no answer") << "refused" << "AppDio: Cloud function 'getMarzbanToken' error: null Connection refused";
    }

    void failures()
    {
        QFETCH(QString, scenario);
        QFETCH(QString, line);
        AppConfig c = config();
        // A free loopback port gives connection refused, an unknown token makes the peer answer
        // 401, and the scripted error gives 500.
        if (scenario == QLatin1String("refused"))
            c.functionsUrl = QStringLiteral("http://127.0.0.1:%1").arg(freeLoopbackPort());
        else if (scenario == QLatin1String("401"))
            m_tokens.token = QStringLiteral("expired-token-987654"); // the peer does not know it
        else
            m_peer.scriptError(QStringLiteral("getMarzbanToken"), 500, "INTERNAL", "INTERNAL", 1);
        AppDio dio(c, &m_tokens);
        // The caught HttpFailure is copied out so that the check below can see whether one was
        // thrown.
        std::optional<HttpFailure> f;
        try {
            wait(dio.callFunction(QStringLiteral("getMarzbanToken"), {{"serverIndex", 0}}));
        } catch (const HttpFailure &e) {
            f = e;
        }
        QVERIFY(f); // never an empty result
        QCOMPARE(appDioLines(), QStringList{line});
    }

    void tokenFailurePassesOnWithoutALine()
    {
        m_tokens.fail = true;
        AppDio dio(config(), &m_tokens);
        // The provider's AppException reaches the caller unchanged.
        QVERIFY_THROWS_EXCEPTION(AppException, wait(dio.callFunction(QStringLiteral("getPublicConfig"), {})));
        // The failure comes before any request, and AppDio logs nothing for it: its lines are only
        // for call failures.
        QVERIFY(m_peer.calls().isEmpty());
        QVERIFY(appDioLines().isEmpty());
    }

    // What the callers read from the six functions, as the peer answers them.
    void theSixFunctions()
    {
        AppDio dio(config(), &m_tokens);
        // Exceptions turn into a warning and an empty object, so one failing function fails only
        // its own checks while the rest still run.
        auto call = [&dio](const char *name, QJsonObject data) {
            try {
                return wait(dio.callFunction(QLatin1String(name), data));
            } catch (const std::exception &e) {
                qWarning("%s: %s", name, qPrintable(errorText(e)));
                return QJsonObject();
            }
        };
        QVERIFY(call("getPublicConfig", {}).value("marzban_servers").isArray());
        QCOMPARE(call("getMarzbanToken", {{"serverIndex", 1}}).value("token").toString(), QStringLiteral("panel-admin-token-1"));
        QCOMPARE(call("getMarzbanServerLoad", {{"serverIndex", 0}}).value("load").toInteger(), 42);
        // A traffic limit of 0 comes back as a null data_limit, as checked below.
        const QJsonObject synced = call("syncRemnawaveUser", {{"serverIndex", 0}, {"username", "kivo_u1"}, {"trafficLimitBytes", 0}});
        QVERIFY(synced.value("links").toArray().first().toString().startsWith("vless://"));
        QVERIFY(synced.value("data_limit").isNull());
        const QJsonObject payment = call("createPlategaPayment", {});
        const QString id = payment.value("transactionId").toString();
        QVERIFY(!id.isEmpty() && !payment.value("url").toString().isEmpty());
        // The same transaction id reports false until markPaid, then true.
        QCOMPARE(call("checkPlategaPayment", {{"transactionId", id}}).value("success").toBool(), false);
        m_peer.markPaid(id);
        QCOMPARE(call("checkPlategaPayment", {{"transactionId", id}}).value("success").toBool(), true);
    }
};

QTEST_GUILESS_MAIN(TestAppDio)
#include "test_app_dio.moc"

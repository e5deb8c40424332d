// The backend flows with real secrets in play, failure paths included: no ID token,
// refresh token, password, API key or never-stored configuration value may reach a
// log line, not even masked (a mask means the code tried to log it).
#include "backend/accounts_client.h"
#include "backend/document_database.h"
#include "backend/firestore_rest.h"
#include "core/log.h"
#include "peers/emulators.h"
#include "peers/fault_relay.h"
#include "peers/functions_peer.h"
#include "platform/memory_settings_store.h"
#include "services/app_dio.h"
#include "services/remote_config_service.h"
#include "support/wait.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

using namespace kivo;
using namespace kivo::test;

namespace {

// initTestCase adds this to the secret list, so it must never appear in a log line.
const QString kPassword = QStringLiteral("Pw-Secrecy-13579");
// The test only ever feeds this value in through server answers: function error bodies and remote
// configuration. So any appearance in the log means an answer was logged.
const QString kNeverStored = QStringLiteral("plg-merchant-secret-8d1e4b");

// Bridges AccountsClient to IdTokenProvider for AppDio. With no signed-in user it yields nullopt
// instead of failing; otherwise it forwards force to getIdToken.
class AccountTokens : public IdTokenProvider {
public:
    explicit AccountTokens(AccountsClient *c) : m_client(c) {}
    QCoro::Task<std::optional<QString>> getSafeIdTokenForService(bool force) override
    {
        if (!m_client->currentUser())
            co_return std::nullopt;
        co_return co_await m_client->getIdToken(force);
    }

private:
    // Not owned; the client must outlive this adapter.
    AccountsClient *m_client;
};

// Waits for the task and drops any std::exception, so expected failures leave only their log
// lines. Exceptions of other types still propagate.
template <typename T>
void swallow(QCoro::Task<T> task)
{
    try {
        wait(std::move(task));
    } catch (const std::exception &) {
    }
}

} // namespace

class TestBackendSecrecy : public QObject {
    Q_OBJECT
    AuthEmulator m_auth;
    FirestoreEmulator m_db;
    FunctionsPeer m_functions;
    FaultRelay m_authRelay, m_dbRelay, m_functionsRelay;
    QStringList m_secrets;

    AppConfig config() const
    {
        return emulatorConfig(m_authRelay.origin(), m_dbRelay.origin(), m_functionsRelay.origin());
    }

    // Called after each step that can replace the tokens, such as a sign-in or refresh, so every
    // token ever held is checked. A signed-out client adds nothing.
    void keep(const AccountsClient &c)
    {
        if (c.currentUser()) {
            m_secrets << c.currentUser()->idToken << c.currentUser()->refreshToken;
        }
    }

private Q_SLOTS:
    void initTestCase()
    {
        Log::setConsoleEnabled(false);
        Log::clear();
        QString error;
        QVERIFY2(m_db.start(peersDir() + QStringLiteral("/firestore.rules"), &error), qPrintable(error));
        QVERIFY2(m_auth.start(&error), qPrintable(error));
        QVERIFY(m_functions.start());
        m_functions.acceptAnyToken(true);
        QVERIFY(m_authRelay.start(m_auth.port()));
        QVERIFY(m_dbRelay.start(m_db.port()));
        QVERIFY(m_functionsRelay.start(m_functions.port()));
        // The API key travels in requests, so it counts as a secret too.
        m_secrets << kPassword << QString::fromLatin1(kEmulatorApiKey) << kNeverStored;
    }

    void accountFlows()
    {
        MemorySettingsStore store;
        AccountsClient client(config(), &store);
        wait(client.createUserWithEmailAndPassword(QStringLiteral("secret@example.com"), kPassword));
        keep(client);
        // A second sign-up with the same address is refused; swallow keeps the refusal's log lines
        // for the final check.
        swallow(client.createUserWithEmailAndPassword(QStringLiteral("secret@example.com"), kPassword));
        wait(client.signOut());
        swallow(client.signInWithEmailAndPassword(QStringLiteral("secret@example.com"), kPassword + QStringLiteral("x")));
        wait(client.signInWithEmailAndPassword(QStringLiteral("secret@example.com"), kPassword));
        keep(client);
        // Waiting past the second makes the forced refresh return a new token string, which keep()
        // then adds.
        QTest::qWait(1100);
        wait(client.getIdToken(true));
        keep(client);
        // A store that cannot keep the user, and refusals of every kind.
        store.failWrites = true;
        wait(client.getIdToken(true));
        keep(client);
        store.failWrites = false;
        // Scripted answers follow: the refresh is refused, then the lookup gets a one-time HTML
        // 500, then connections are dropped during sign-in.
        m_authRelay.respond(QStringLiteral("/v1/token"), 400, R"({"error":{"message":"INVALID_REFRESH_TOKEN"}})");
        swallow(client.getIdToken(true));
        m_authRelay.respond(QStringLiteral("/accounts:lookup"), 500, "<html>oops</html>", 1, "text/html");
        swallow(client.reload());
        FaultRelay::Fault drop;
        drop.action = FaultRelay::Action::Close;
        drop.times = 4;
        m_authRelay.addFault(drop);
        swallow(client.signInWithEmailAndPassword(QStringLiteral("secret@example.com"), kPassword));
        // Faults are cleared so the second client's restore reaches the emulator.
        m_authRelay.clearFaults();

        // The next process restores the stored user.
        AccountsClient second(config(), &store);
        wait(second.restore());
        keep(second);
    }

    void databaseAndFunctionFlows()
    {
        MemorySettingsStore store;
        AccountsClient client(config(), &store);
        wait(client.signInWithEmailAndPassword(QStringLiteral("secret@example.com"), kPassword));
        keep(client);
        const QString token = client.currentUser()->idToken;
        FirestoreRest rest(config());
        HttpClient http(HttpClients::backend());
        // Reading another user's document is refused, both through FirestoreRest with an explicit
        // token and through DocumentDatabase. Each refusal is logged while a token is in the
        // request.
        swallow(rest.get(http, {"users", "someone-else"}, token));
        DocumentDatabase db(config(), &client);
        swallow(db.get({"users", "someone-else"}));
        // Two scripted 401s cover both the first attempt and the retry after a refresh, so the
        // refreshed token has to be collected afterwards.
        m_dbRelay.respond(QStringLiteral("/users/"), 401, R"({"error":{"status":"UNAUTHENTICATED"}})", 2);
        swallow(db.get({"users", client.currentUser()->uid}));
        keep(client);
        wait(db.commit({DocumentWrite::set({"users", client.currentUser()->uid}, {{"bonusTraffic", fs::integerValue(1)}})}));

        AccountTokens tokens(&client);
        AppDio dio(config(), &tokens);
        wait(dio.callFunction(QStringLiteral("getMarzbanToken"), {{"serverIndex", 0}}));
        // Failure answers that echo what they were sent.
        const QByteArray echo = QJsonDocument(QJsonObject{{"error", QJsonObject{{"status", "INTERNAL"}, {"message", token + " " + kNeverStored}}}}).toJson();
        m_functionsRelay.respond(QStringLiteral("/getMarzbanToken"), 500, echo);
        swallow(dio.callFunction(QStringLiteral("getMarzbanToken"), {{"serverIndex", 0}}));

        // The never-stored value appears under several keys, once nested inside a JSON string. The
        // script answers one call.
        m_functions.scriptResult(QStringLiteral("getPublicConfig"),
                                 QJsonObject{{"platega_secret", kNeverStored},
                                             {"platega_merchant_id", kNeverStored},
                                             {"ton_wallet", kNeverStored},
                                             {"marzban_servers", QStringLiteral("{\"url\":\"%1\"}").arg(kNeverStored)}},
                                 1);
        RemoteConfigService rc(&dio);
        QVERIFY(wait(rc.init()));
        // This time the value sits inside an array, next to an extra key.
        m_functions.scriptResult(QStringLiteral("getPublicConfig"),
                                 QJsonObject{{"marzban_servers", QJsonArray{kNeverStored}}, {"x", 1}}, 1);
        RemoteConfigService second(&dio);
        QVERIFY(wait(second.init()));
        m_functionsRelay.respond(QStringLiteral("/getPublicConfig"), 503, echo);
        RemoteConfigService third(&dio);
        // A 503 makes init() return false rather than throw.
        QVERIFY(!wait(third.init()));
    }

    void noSecretInAnyLine()
    {
        const QStringList lines = Log::lines();
        QVERIFY(lines.size() > 5); // the failure paths above did log
        // Empty strings are dropped because QString::contains matches an empty string in every
        // line.
        m_secrets.removeAll(QString());
        for (const QString &line : lines) {
            // "***" is taken as the sign of a masked secret, which the file's rule forbids as
            // well.
            QVERIFY2(!line.contains(QStringLiteral("***")), qPrintable(QStringLiteral("a secret was masked in: ") + line.left(40)));
            for (const QString &secret : std::as_const(m_secrets))
                QVERIFY2(!line.contains(secret) && !line.contains(secret.mid(4, 16)),
                         qPrintable(QStringLiteral("a secret reached: ") + line.left(40)));
        }
    }
};

QTEST_GUILESS_MAIN(TestBackendSecrecy)
#include "test_backend_secrecy.moc"

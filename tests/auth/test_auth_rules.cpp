// The account service where no peer is needed: the sign-in screen's error texts, the
// stored session at start-up, the token sources, guest mode, administrators and the
// device id.
#include "app/service_tree.h"
#include "backend/accounts_client.h"
#include "backend/document_database.h"
#include "core/log.h"
#include "peers/functions_peer.h"
#include "peers/peer_process.h"
#include "platform/linux/device_info_linux.h"
#include "platform/memory_settings_store.h"
#include "services/app_dio.h"
#include "services/auth_service.h"
#include "services/marzban_service.h"
#include "services/remote_config_service.h"
#include "support/wait.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QCoro/QCoroTimer>
#include <QTest>

#include <stdexcept>

using namespace kivo;
using namespace kivo::test;

namespace {

// This is the store key for the manually stored session. Tests seed or inspect it directly in the
// memory store.
const QString kSessionKey = QString::fromLatin1(AuthService::kManualSessionKey);

// Builds the exception type a row names. "auth" carries code and message, and "app" carries only
// the message. "http" gives a bad-response failure whose status is the code parsed as an integer.
// Any other kind, such as the rows' "std", gives a plain runtime_error.
std::unique_ptr<std::exception> makeError(const QString &kind, const QString &code, const QString &message)
{
    if (kind == QLatin1String("auth"))
        return std::make_unique<AuthFailure>(code, message);
    if (kind == QLatin1String("app"))
        return std::make_unique<AppException>(message);
    if (kind == QLatin1String("http"))
        return std::make_unique<HttpFailure>(HttpFailure::Kind::BadResponse, message, code.toInt());
    return std::make_unique<std::runtime_error>(message.toStdString());
}

// Returns compact UTF-8 JSON text, the form in which sessions are seeded into the store.
QString json(const QJsonObject &o)
{
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

// The service over a store and peers that never answer: every origin is a listener that
// counts connections and accepts nothing else.
struct Rig {
    // Listens on a free loopback port but never takes a connection, so a pending connection proves
    // the service tried to reach a peer.
    QTcpServer silent;
    AppConfig config;
    MemorySettingsStore store;
    std::unique_ptr<AccountsClient> accounts;
    std::unique_ptr<DocumentDatabase> database;
    std::unique_ptr<AuthService> auth;

    Rig()
    {
        silent.listen(QHostAddress::LocalHost, 0);
        // All three origins point at the silent listener, so any request from the service waits
        // there unanswered.
        const QString origin = QStringLiteral("http://127.0.0.1:%1").arg(silent.serverPort());
        config.apiKey = QStringLiteral("AIzaRulesTestKey000000000000000000000000");
        config.projectId = QStringLiteral("demo-kivo");
        config.accountsOrigin = origin;
        config.secureTokenOrigin = origin;
        config.firestoreOrigin = origin;
    }
    // Firestore at a port where nothing listens: every profile read is refused at once.
    void refuseDatabase()
    {
        // Nothing listens on a freshly freed port, so connections fail at once. Use it when
        // profile reads must fail fast instead of hanging.
        config.firestoreOrigin = QStringLiteral("http://127.0.0.1:%1").arg(freeLoopbackPort());
    }
    // The construction order matters: the database client takes the accounts client, and the
    // service takes both plus the store. Make config changes before this call. The remote-config
    // service may be null.
    void start(RemoteConfigService *rc = nullptr)
    {
        accounts = std::make_unique<AccountsClient>(config, &store);
        database = std::make_unique<DocumentDatabase>(config, accounts.get());
        auth = std::make_unique<AuthService>(config, accounts.get(), database.get(), &store, rc, nullptr);
    }
    // Background tasks that are still running would touch the service after its members are gone,
    // so destruction first waits for their count to reach zero.
    ~Rig()
    {
        if (auth)
            QTRY_COMPARE(auth->backgroundTasks(), 0);
    }
    // True once start-up has finished and no background task is left.
    bool settled() const { return auth->isInitialized() && auth->backgroundTasks() == 0; }
    // waitForNewConnection(0) polls without blocking. It catches a connection that has arrived but
    // has not yet been announced through the event loop.
    bool contacted() { return silent.hasPendingConnections() || silent.waitForNewConnection(0); }
};

// A store whose first load waits (on the keyring, say) until open() is called.
class SlowFirstLoadStore : public MemorySettingsStore {
public:
    // Releases every waiting and future store call. Until then each call loops in untilOpen.
    void open() { m_open = true; }
    // Each override waits for open() and then delegates to the memory store, so the data and its
    // behaviour are the base class's.
    QCoro::Task<std::optional<QString>> read(QString key) override
    {
        co_await untilOpen();
        co_return co_await MemorySettingsStore::read(key);
    }
    QCoro::Task<> write(QString key, QString value) override
    {
        co_await untilOpen();
        co_await MemorySettingsStore::write(key, value);
    }
    QCoro::Task<> remove(QString key) override
    {
        co_await untilOpen();
        co_await MemorySettingsStore::remove(key);
    }
    QCoro::Task<QMap<QString, QString>> readAll() override
    {
        co_await untilOpen();
        co_return co_await MemorySettingsStore::readAll();
    }

private:
    // Polls every 5 ms through a coroutine timer, so the event loop keeps running while the store
    // is closed.
    QCoro::Task<> untilOpen()
    {
        while (!m_open)
            co_await QCoro::sleepFor(std::chrono::milliseconds(5));
    }
    bool m_open = false;
};

} // namespace

// Checks the service's rules without emulators. The only peers are listeners that stay silent or
// ports that refuse.
class TestAuthRules : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Console logging is off. Tests read the log through Log::lines(), which init empties before
    // each test.
    void initTestCase() { Log::setConsoleEnabled(false); }
    void init() { Log::clear(); }

    // Each row names an exception to build and gives its expected Russian and English
    // translations.
    void translateError_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("russian");
        QTest::addColumn<QString>("english");
        // This is the expected network text. A row whose Russian text starts with its opening
        // words must also count as a network error.
        const QString ruNet = QStringLiteral("Нет подключения к серверу. Включите VPN или проверьте интернет и попробуйте снова.");
        const QString enNet = QStringLiteral("Cannot connect to server. Enable VPN or check internet and try again.");
        // 150 characters with no bracket, used to show that the translation keeps only the first
        // 100.
        const QString long150 = QString(150, QLatin1Char('m'));

        QTest::newRow("unknown account") << "auth" << "user-not-found" << "There is no user record."
                                         << "Аккаунт не найден" << "Account not found";
        QTest::newRow("wrong password") << "auth" << "wrong-password" << "The password is invalid."
                                        << "Неверный пароль" << "Wrong password";
        QTest::newRow("invalid credential") << "auth" << "invalid-credential" << "The supplied auth credential is incorrect."
                                            << "Неверный пароль" << "Wrong password";
        QTest::newRow("bad e-mail") << "auth" << "invalid-email" << "The email address is badly formatted."
                                    << "Неверный формат email" << "Invalid email format";
        QTest::newRow("our own invalid-e-mail marker") << "app" << "" << "Е Алексей"
                                                       << "Неверный формат email" << "Invalid email format";
        QTest::newRow("e-mail taken") << "auth" << "email-already-in-use" << "The email address is already in use."
                                      << "Email уже зарегистрирован" << "Email already registered";
        QTest::newRow("throttled") << "auth" << "too-many-requests" << "We have blocked all requests from this device."
                                   << "Слишком много попыток. Попробуйте позже" << "Too many attempts. Try again later";
        QTest::newRow("verification code, underscore spelling") << "app" << "" << "invalid_verification_code"
                                                                 << "Ошибка верификации. Попробуйте снова"
                                                                 << "Verification error. Try again";
        // A code the translator has no text for falls back to the failure's message, shown
        // unchanged in both languages.
        QTest::newRow("unknown code: the text after the bracket")
            << "auth" << "weak-password" << "The password must be 6 characters long or more."
            << "The password must be 6 characters long or more." << "The password must be 6 characters long or more.";
        QTest::newRow("150 characters after the bracket: the first 100")
            << "auth" << "quota-exceeded" << long150 << long150.left(100) << long150.left(100);
        // Worked example: in "[a] first ] second  " the text after the last ']' is " second  ",
        // and trimming leaves "second".
        QTest::newRow("the last bracket counts") << "std" << "" << "[a] first ] second  " << "second" << "second";
        // An application exception with a short message and no bracket is expected whole, behind
        // "Exception: ".
        QTest::newRow("no bracket, short: whole") << "app" << "" << "Quota exceeded"
                                                  << "Exception: Quota exceeded" << "Exception: Quota exceeded";
        // A bad HTTP response counts as a network failure whatever its status.
        QTest::newRow("HTTP failure with a status") << "http" << "400" << "Request failed with status 400"
                                                    << ruNet << enNet;
        QTest::newRow("accounts client without an answer") << "auth" << "network-request-failed"
                                                           << "A network error has occurred." << ruNet << enNet;
        QTest::newRow("our network code") << "app" << "" << "NETWORK_ERROR_NEED_VPN" << ruNet << enNet;
        QTest::newRow("socket text") << "std" << "" << "Connection reset by peer" << ruNet << enNet;
        QTest::newRow("errno text") << "std" << "" << "OS Error: errno = 111" << ruNet << enNet;
        // The message mentions the network, so the network text wins over the user-not-found code.
        QTest::newRow("network word beats a marker") << "auth" << "user-not-found" << "Network is down"
                                                     << ruNet << enNet;
    }

    void translateError()
    {
        QFETCH(QString, kind);
        QFETCH(QString, code);
        QFETCH(QString, message);
        QFETCH(QString, russian);
        QFETCH(QString, english);
        // Both languages and the network flag are checked on the same exception object.
        const auto error = makeError(kind, code, message);
        QCOMPARE(AuthService::translateError(*error, true), russian);
        QCOMPARE(AuthService::translateError(*error, false), english);
        // isNetworkError must agree exactly with the translator choosing the network text.
        QCOMPARE(AuthService::isNetworkError(*error), russian.startsWith(QStringLiteral("Нет подключения")));
    }

    // Each row stores a raw value under the session key. It expects a start-up error prefix,
    // whether the key survives, and the resulting uid.
    void storedSessionAtStartUp_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("lastError"); // prefix
        QTest::addColumn<bool>("keyKept");
        QTest::addColumn<QString>("uid");
        QTest::newRow("a JSON list") << "[{\"localId\":\"u1\"}]" << "Exception: The stored session is not a JSON object"
                                     << false << "";
        QTest::newRow("a JSON text") << "\"u1\"" << "Exception: The stored session is not" << false << "";
        // Truncated JSON with an unquoted value, so it does not parse.
        QTest::newRow("no JSON at all") << "{\"localId\": \"u1\", \"idToken\": tok"
                                        << "Exception: The stored session is not valid JSON" << false << "";
        // A valid session without idToken is kept and its localId becomes the uid, but start-up
        // records that no ID token is available.
        QTest::newRow("a session without an ID token")
            << json({{"localId", "u1"}, {"email", "a@example.com"}, {"refreshToken", "AMf-refresh-0001"}})
            << "Exception: Could not get ID Token for REST API" << true << "u1";
    }

    void storedSessionAtStartUp()
    {
        QFETCH(QString, stored);
        QFETCH(QString, lastError);
        QFETCH(bool, keyKept);
        QFETCH(QString, uid);
        Rig rig;
        // Seeded before start() so the service finds the value on its first read.
        rig.store.values.insert(kSessionKey, stored);
        rig.start();
        QSignalSpy changed(rig.auth.get(), &AuthService::changed);
        // QTRY polls while running the event loop, and that is what lets the service's coroutines
        // make progress.
        QTRY_VERIFY(rig.settled());
        QVERIFY(rig.auth->lastError());
        QVERIFY2(rig.auth->lastError()->startsWith(lastError), qPrintable(*rig.auth->lastError()));
        // An unusable value is removed from the store while a parsable session stays, and
        // manualSession() follows the same rule.
        QCOMPARE(rig.store.values.contains(kSessionKey), keyKept);
        QCOMPARE(rig.auth->uid().value_or(QString()), uid);
        QCOMPARE(rig.auth->manualSession().has_value(), keyKept);
        // Neither the start-up nor a token request without force sends anything.
        QCOMPARE(wait(rig.auth->getSafeIdTokenForService(false)), std::optional<QString>());
        QVERIFY(!rig.contacted());
        if (!keyKept) {
            // The unusable value is named in the log, never quoted.
            const QString all = Log::lines().join(QLatin1Char('\n'));
            QVERIFY(all.contains(QStringLiteral("AuthService: stored session is unusable and was removed")));
            QVERIFY(!all.contains(stored));
        }
    }

    void unreadableStoreEndsStartUp()
    {
        Rig rig;
        // Every store read fails. Start-up must still finish, recording the store's error and
        // leaving nobody signed in.
        rig.store.failReads = true;
        rig.start();
        QTRY_VERIFY(rig.settled());
        QCOMPARE(rig.auth->lastError().value_or(QString()), QStringLiteral("Exception: settings store read failed"));
        QVERIFY(!rig.auth->uid());
    }

    void stateEventWithoutUserKeepsStoredSession()
    {
        // A persisted accounts user and a stored session: the first state event (with the
        // user) drops the session from memory before it is loaded, so both end up present.
        Rig rig;
        // Both profile reads fail at once, which leaves the network error checked below.
        rig.refuseDatabase();
        rig.store.values.insert(QString::fromLatin1(AccountsClient::kStoreKey),
                                json({{"uid", "sdk-user"},
                                      {"email", "sdk@example.com"},
                                      {"idToken", "sdk-id-token-000000000000"},
                                      {"refreshToken", "sdk-refresh-token-0000000"},
                                      {"expiresAt", QDateTime::currentDateTimeUtc().addSecs(3600).toMSecsSinceEpoch()}}));
        rig.store.values.insert(kSessionKey, json({{"localId", "rest-user"}, {"idToken", "rest-id-token-00000000"}}));
        rig.start();
        QSignalSpy changed(rig.auth.get(), &AuthService::changed);
        QTRY_VERIFY(rig.settled()); // both profile reads refused, both paths done
        QCOMPARE(changed.count(), 2);
        QVERIFY(rig.auth->currentUser());
        QVERIFY(rig.auth->manualSession());
        QCOMPARE(rig.auth->lastError().value_or(QString()), QStringLiteral("Exception: NETWORK_ERROR_NEED_VPN"));

        // Signing out the accounts client emits a state event with no user, and exactly one more
        // change follows it.
        wait(rig.accounts->signOut()); // a state event without a user
        QCOMPARE(changed.count(), 3);
        QVERIFY(rig.settled());
        // After this event the service still reports the persisted user and still holds the stored
        // session.
        QCOMPARE(rig.auth->currentUser()->uid, QStringLiteral("sdk-user"));
        QVERIFY(rig.auth->manualSession());
        // The stored session is the token source while it is in memory.
        QCOMPARE(wait(rig.auth->getSafeIdTokenForService(false)), std::optional<QString>(QStringLiteral("rest-id-token-00000000")));
        QCOMPARE(rig.auth->uid(), std::optional<QString>(QStringLiteral("sdk-user")));
    }

    // The panel service is made before the store has loaded, so before the stored
    // session is known: the restored user is no change of user, and the stored link
    // (needed most when offline) stays. A real change still drops it.
    void startUpWithASlowStoreKeepsTheLink()
    {
        const QString link = QStringLiteral("vless://restored@127.0.0.1:443#Stored");
        AppConfig config;
        config.apiKey = QStringLiteral("AIzaRulesTestKey000000000000000000000000");
        config.projectId = QStringLiteral("demo-kivo");
        // A free port that nobody listens on serves as every origin, so all network calls are
        // refused at once.
        const QString refused = QStringLiteral("http://127.0.0.1:%1").arg(freeLoopbackPort());
        config.accountsOrigin = refused;
        config.secureTokenOrigin = refused;
        config.firestoreOrigin = refused;
        config.functionsUrl = refused;
        // The raw pointer is kept so open() can be called after ownership moves into the service
        // tree.
        auto owned = std::make_unique<SlowFirstLoadStore>();
        SlowFirstLoadStore *store = owned.get();
        store->values = {{kSessionKey, json({{"localId", "restoredUid01"}, {"idToken", "restored-id-token-0000"}})},
                         {QString::fromLatin1(MarzbanService::kLinkKey), link}};
        ServicePlatform platform;
        platform.store = std::move(owned);
        ServiceTree tree(config, std::move(platform));
        MarzbanService &marzban = tree.marzbanService();
        AuthService &auth = tree.authService();
        // Counts the user changes the panel service sees; the restored user must produce none.
        QSignalSpy userChanged(&marzban, &MarzbanService::userChanged);
        // The store has not answered yet, so no user is known.
        QVERIFY(!auth.userKnown());

        // Releases the store's first load. Start-up then reads the stored session and the cached
        // link.
        store->open();
        QTRY_VERIFY(auth.isInitialized() && auth.backgroundTasks() == 0);
        QVERIFY(auth.userKnown());
        QCOMPARE(auth.uid(), std::optional<QString>(QStringLiteral("restoredUid01")));
        QCOMPARE(wait(marzban.cachedLink()), std::optional<QString>(link));
        QCOMPARE(userChanged.count(), 0);

        wait(auth.signOut());
        // A real sign-out is a change of user: it is signalled once and the cached link is
        // removed. Both happen asynchronously, hence QTRY.
        QTRY_COMPARE(userChanged.count(), 1);
        QTRY_COMPARE(wait(marzban.cachedLink()), std::nullopt);
        QTRY_COMPARE(auth.backgroundTasks(), 0);
    }

    void guestModeAndDeletionWithoutAccount()
    {
        Rig rig;
        rig.start();
        QTRY_VERIFY(rig.settled());
        QSignalSpy changed(rig.auth.get(), &AuthService::changed);
        // With nobody signed in, deleting the account emits no change and contacts no peer.
        wait(rig.auth->deleteAccount());
        QCOMPARE(changed.count(), 0);
        QVERIFY(!rig.contacted());

        // Guest mode emits one change. A guest has no premium, no referrals and no premium end
        // date.
        rig.auth->skip();
        QVERIFY(rig.auth->isGuest());
        QCOMPARE(changed.count(), 1);
        QVERIFY(!rig.auth->hasPremiumAccess());
        QCOMPARE(rig.auth->referralCount(), 0);
        QVERIFY(!rig.auth->premiumUntilFormatted());
        // Signing out ends guest mode and leaves no profile.
        wait(rig.auth->signOut());
        QVERIFY(!rig.auth->isGuest());
        QVERIFY(!rig.auth->profile());
    }

    void isAdmin_data()
    {
        // The admins value goes into the public remote config exactly as given, so malformed lists
        // can be served too.
        QTest::addColumn<QJsonValue>("admins");
        QTest::addColumn<QString>("sessionUid"); // empty: nobody signed in
        QTest::addColumn<bool>("admin");
        QTest::newRow("listed") << QJsonValue(QJsonArray{"u-other", "u-admin"}) << "u-admin" << true;
        QTest::newRow("not listed") << QJsonValue(QJsonArray{"u-other"}) << "u-admin" << false;
        QTest::newRow("nobody signed in") << QJsonValue(QJsonArray{"u-admin"}) << "" << false;
        // A single non-string entry makes the whole list name nobody, even the uid it lists.
        QTest::newRow("a malformed list names nobody") << QJsonValue(QJsonArray{"u-admin", 7}) << "u-admin" << false;
    }

    void isAdmin()
    {
        QFETCH(QJsonValue, admins);
        QFETCH(QString, sessionUid);
        QFETCH(bool, admin);
        // Serves the public config from which the remote-config service reads the admin list.
        // rc.init() must finish before the auth service starts.
        FunctionsPeer peer;
        QVERIFY(peer.start());
        peer.setPublicConfig(QJsonObject{{"admins", admins}});
        Rig rig;
        rig.config.functionsUrl = peer.baseUrl();
        AppDio dio(rig.config, nullptr);
        RemoteConfigService rc(&dio);
        QVERIFY(wait(rc.init()));
        // A session holding only a uid is enough to count as someone signed in.
        if (!sessionUid.isEmpty())
            rig.store.values.insert(kSessionKey, json({{"localId", sessionUid}}));
        rig.start(&rc);
        QTRY_VERIFY(rig.settled());
        QCOMPARE(rig.auth->isAdmin(), admin);
    }

    void deviceId_data()
    {
        // Raw content of the machine-id file. An empty expected id means deviceId() must throw
        // AppException.
        QTest::addColumn<QByteArray>("machineId");
        QTest::addColumn<QString>("deviceId"); // empty: no device id
        QTest::newRow("known answer") << QByteArray("0123456789abcdef0123456789abcdef\n")
                                      << "e101de77e28bad99ac4a481e1a22507e";
        // Placeholder, empty, all-zero and upper-case contents are all refused.
        QTest::newRow("uninitialized") << QByteArray("uninitialized\n") << "";
        QTest::newRow("empty") << QByteArray() << "";
        QTest::newRow("all zero") << QByteArray(32, '0') << "";
        QTest::newRow("upper case is not a machine id") << QByteArray("0123456789ABCDEF0123456789ABCDEF") << "";
    }

    void deviceId()
    {
        QFETCH(QByteArray, machineId);
        QFETCH(QString, deviceId);
        // The file lives in a temporary directory that is removed when the test ends.
        QTemporaryDir dir;
        QFile f(dir.filePath(QStringLiteral("machine-id")));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(machineId);
        f.close();
        const MachineIdDeviceInfo info(f.fileName());
        // The name does not depend on the id.
        QVERIFY(!info.computerName().isEmpty());
        QCOMPARE(info.os(), QStringLiteral("linux"));
        if (deviceId.isEmpty()) {
            QVERIFY_THROWS_EXCEPTION(AppException, info.deviceId());
            return;
        }
        QCOMPARE(info.deviceId(), deviceId);
        // The derived id must not contain the raw machine id.
        QVERIFY(!info.deviceId().contains(QString::fromLatin1(machineId.trimmed())));
    }

    void deviceIdOfThisMachine()
    {
        // Skipped on systems that have no machine-id file.
        if (!QFile::exists(QStringLiteral("/etc/machine-id")))
            QSKIP("no /etc/machine-id here");
        QFile f(QStringLiteral("/etc/machine-id"));
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray raw = f.readAll().trimmed();
        const auto info = createDeviceInfo();
        const QString id = info->deviceId();
        // The id is stable across calls, 32 characters long and free of the raw machine id. A
        // missing file makes deviceId() throw.
        QCOMPARE(id, info->deviceId()); // stable
        QCOMPARE(id.size(), 32);
        QVERIFY(!id.contains(QString::fromLatin1(raw)));
        QVERIFY_THROWS_EXCEPTION(AppException, MachineIdDeviceInfo(QStringLiteral("/nonexistent/machine-id")).deviceId());
    }
};

QTEST_GUILESS_MAIN(TestAuthRules)
#include "test_auth_rules.moc"

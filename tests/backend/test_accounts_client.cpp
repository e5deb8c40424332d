/*
 * Exercises AccountsClient against an auth emulator reached through a FaultRelay, which can inject
 * dropped connections or scripted answers and counts requests per path. Each test builds its own
 * client over a MemorySettingsStore and checks four things: the current user, the record stored
 * under kStoreKey, how many authStateChanged signals fired, and the code and text of any
 * AuthFailure. init() clears relay faults and counts and turns improved e-mail privacy off, so
 * settings from one test never reach the next. The emulator keeps accounts between tests, so
 * freshEmail() hands out a new address each time.
 */
#include "backend/accounts_client.h"
#include "core/log.h"
#include "peers/emulators.h"
#include "peers/fault_relay.h"
#include "peers/json_file_store.h"
#include "platform/memory_settings_store.h"
#include "support/wait.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace kivo;
using namespace kivo::test;

namespace {

// The emulator accepts this at sign-up; the weak-password case uses a three-character password
// instead.
const QString kPassword = QStringLiteral("Sekret-Pass-2468");

// Waits for the task and returns the AuthFailure it throws, or nullopt if it succeeds. Any other
// exception type passes through and fails the test.
std::optional<AuthFailure> authFailureOf(QCoro::Task<AccountUser> task)
{
    try {
        wait(std::move(task));
    } catch (const AuthFailure &f) {
        return f;
    }
    return std::nullopt;
}

// Parses the user record the client stored under kStoreKey. A missing key gives an empty string
// and so an empty object, whose lookups come back undefined.
QJsonObject storedUser(const MemorySettingsStore &store)
{
    return QJsonDocument::fromJson(store.values.value(QString::fromLatin1(AccountsClient::kStoreKey)).toUtf8()).object();
}

} // namespace

class TestAccountsClient : public QObject {
    Q_OBJECT
    AuthEmulator m_auth;
    // All client traffic goes through this relay instead of straight to the emulator, so tests can
    // script answers and count requests by path.
    FaultRelay m_relay;
    int m_serial = 0;

    AppConfig config() const { return emulatorConfig(m_relay.origin()); }
    QString freshEmail() { return QStringLiteral("user%1@example.com").arg(++m_serial); }

private Q_SLOTS:
    void initTestCase()
    {
        Log::setConsoleEnabled(false);
        QString error;
        QVERIFY2(m_auth.start(&error), qPrintable(error));
        // The relay forwards to the emulator's port, so it can only start after the emulator is
        // up.
        QVERIFY(m_relay.start(m_auth.port()));
    }

    void init()
    {
        m_relay.clearFaults();
        m_relay.clearRequests();
        // This mode changes which codes sign-in refusals carry (see refusedCredentials), so every
        // test starts with it off.
        m_auth.setImprovedEmailPrivacy(false);
    }

    void signUpVerifyAndSignIn()
    {
        MemorySettingsStore store;
        AccountsClient client(config(), &store);
        // The spy exists before the account is created, so the sign-up itself is the first counted
        // state change.
        QSignalSpy states(&client, &AccountsClient::authStateChanged);
        const QString email = freshEmail();

        const AccountUser created = wait(client.createUserWithEmailAndPassword(email, kPassword));
        QCOMPARE(states.count(), 1);
        QVERIFY(client.currentUser());
        QCOMPARE(client.currentUser()->uid, created.uid);
        QCOMPARE(client.currentUser()->email, email);
        QVERIFY(!client.currentUser()->emailVerified);
        QCOMPARE(storedUser(store).value("uid").toString(), created.uid);

        wait(client.sendEmailVerification());
        // oobCodes lists the out-of-band codes the emulator issued for this address and kind.
        // Exactly one means sendEmailVerification sent exactly one mail.
        const auto codes = m_auth.oobCodes(email, QStringLiteral("VERIFY_EMAIL"));
        QCOMPARE(codes.size(), 1);
        // Opening the link marks the address verified on the service side; the client's copy only
        // changes after reload().
        QVERIFY(m_auth.openOobLink(codes.last().value("oobLink").toString()));
        wait(client.reload());
        QVERIFY(client.currentUser()->emailVerified);
        QCOMPARE(states.count(), 1); // a reload is no change of state

        wait(client.signOut());
        QCOMPARE(states.count(), 2);
        QVERIFY(!client.currentUser());
        // Signing out removes the stored record entirely rather than leaving an empty one.
        QVERIFY(!store.values.contains(QString::fromLatin1(AccountsClient::kStoreKey)));

        const AccountUser signedIn = wait(client.signInWithEmailAndPassword(email, kPassword));
        QCOMPARE(states.count(), 3);
        QCOMPARE(signedIn.uid, created.uid);
        QVERIFY(signedIn.emailVerified); // looked up: the sign-in answer does not carry it
    }

    void refusedCredentials_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<bool>("privacy");
        QTest::addColumn<QString>("code");
        // With improved e-mail privacy the service no longer tells a wrong password apart from an
        // unknown address, so both of those rows expect invalid-credential.
        QTest::newRow("wrong password") << "wrongPassword" << false << "wrong-password";
        QTest::newRow("wrong password, improved e-mail privacy") << "wrongPassword" << true << "invalid-credential";
        QTest::newRow("unknown e-mail") << "unknownEmail" << false << "user-not-found";
        QTest::newRow("unknown e-mail, improved e-mail privacy") << "unknownEmail" << true << "invalid-credential";
        QTest::newRow("existing e-mail") << "existingEmail" << false << "email-already-in-use";
        QTest::newRow("weak password") << "weakPassword" << false << "weak-password";
        QTest::newRow("malformed e-mail") << "badEmail" << false << "invalid-email";
    }

    // Each row first creates and signs out a fresh account. This gives existingEmail and
    // wrongPassword a real account to collide with. Privacy mode and the spy are set afterwards,
    // so only the refused call is affected and counted.
    void refusedCredentials()
    {
        QFETCH(QString, action);
        QFETCH(bool, privacy);
        QFETCH(QString, code);
        MemorySettingsStore store;
        AccountsClient client(config(), &store);
        const QString email = freshEmail();
        wait(client.createUserWithEmailAndPassword(email, kPassword));
        wait(client.signOut());
        m_auth.setImprovedEmailPrivacy(privacy);
        QSignalSpy states(&client, &AccountsClient::authStateChanged);

        std::optional<AuthFailure> f;
        if (action == QLatin1String("wrongPassword"))
            f = authFailureOf(client.signInWithEmailAndPassword(email, QStringLiteral("not-the-password")));
        else if (action == QLatin1String("unknownEmail"))
            f = authFailureOf(client.signInWithEmailAndPassword(QStringLiteral("nobody@example.com"), kPassword));
        else if (action == QLatin1String("existingEmail"))
            f = authFailureOf(client.createUserWithEmailAndPassword(email, kPassword));
        else if (action == QLatin1String("weakPassword"))
            f = authFailureOf(client.createUserWithEmailAndPassword(freshEmail(), QStringLiteral("123")));
        else
            f = authFailureOf(client.signInWithEmailAndPassword(QStringLiteral("not-an-address"), kPassword));
        QVERIFY(f);
        QCOMPARE(f->code(), code);
        // Failure text always starts with the bracketed code and a space, e.g. "[wrong-password] "
        // followed by the message.
        QVERIFY(f->text().startsWith(QLatin1Char('[') + code + QStringLiteral("] ")));
        // A refusal must never read as a network failure to the account service.
        const QString lower = f->text().toLower();
        // Lowercasing first lets each lowercase word match whatever case the message uses.
        for (const char *word : {"socket", "network", "connection", "timeout", "unreachable", "host", "errno",
                                 "internal error"})
            QVERIFY2(!lower.contains(QLatin1String(word)), qPrintable(f->text()));
        // A refusal leaves the client signed out and emits no state change.
        QVERIFY(!client.currentUser());
        QCOMPARE(states.count(), 0);
    }

    void noAnswer_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QString>("code");
        // A dropped connection and a refused connect both map to network-request-failed. An HTML
        // 502 page is an answer with no error body, so it maps to internal-error instead.
        QTest::newRow("connection dropped") << "close" << "network-request-failed";
        QTest::newRow("nothing listens") << "refused" << "network-request-failed";
        QTest::newRow("gateway page instead of an answer") << "502" << "internal-error";
    }

    void noAnswer()
    {
        QFETCH(QString, scenario);
        QFETCH(QString, code);
        AppConfig c = config();
        if (scenario == QLatin1String("refused")) {
            // A loopback port from freeLoopbackPort serves as an origin where, per the row name,
            // nothing listens.
            c.accountsOrigin = QStringLiteral("http://127.0.0.1:%1/identitytoolkit.googleapis.com").arg(freeLoopbackPort());
        } else if (scenario == QLatin1String("close")) {
            FaultRelay::Fault f;
            f.action = FaultRelay::Action::Close;
            f.times = -1;
            m_relay.addFault(f);
        } else {
            m_relay.respond(QString(), 502, "<html>Bad Gateway</html>", -1, "text/html");
        }
        MemorySettingsStore store;
        AccountsClient client(c, &store);
        // The address is new, but the request never reaches a real answer, so whether the account
        // exists does not matter.
        const auto f = authFailureOf(client.signInWithEmailAndPassword(freshEmail(), kPassword));
        QVERIFY(f);
        QCOMPARE(f->code(), code);
    }

    void passwordResetMail()
    {
        MemorySettingsStore store;
        AccountsClient client(config(), &store);
        const QString email = freshEmail();
        wait(client.createUserWithEmailAndPassword(email, kPassword));
        wait(client.sendPasswordResetEmail(email));
        // Exactly one PASSWORD_RESET code means exactly one reset mail was requested.
        QCOMPARE(m_auth.oobCodes(email, QStringLiteral("PASSWORD_RESET")).size(), 1);
    }

    void deleteAccount()
    {
        MemorySettingsStore store;
        AccountsClient client(config(), &store);
        const QString email = freshEmail();
        wait(client.createUserWithEmailAndPassword(email, kPassword));
        QSignalSpy states(&client, &AccountsClient::authStateChanged);
        // Deleting emits one state change. It also empties the whole store, not just the user key.
        wait(client.deleteUser());
        QCOMPARE(states.count(), 1);
        QVERIFY(!client.currentUser());
        QVERIFY(store.values.isEmpty());
        // Signing in afterwards proves the account is gone on the service side, not only locally.
        const auto f = authFailureOf(client.signInWithEmailAndPassword(email, kPassword));
        QVERIFY(f);
        QCOMPARE(f->code(), QStringLiteral("user-not-found"));
    }

    void userRestoredInAnotherProcess()
    {
        // The temporary directory, and the store file in it, is removed when the test ends.
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("store.json"));
        QString uid, tokenSha;
        const QString email = freshEmail();
        {
            JsonFileStore store(path);
            AccountsClient client(config(), &store);
            uid = wait(client.createUserWithEmailAndPassword(email, kPassword)).uid;
            const QString token = wait(client.getIdToken(false));
            // Only the hash is compared, because the child prints only the hash of the token it
            // got.
            tokenSha = QString::fromLatin1(QCryptographicHash::hash(token.toUtf8(), QCryptographicHash::Sha256).toHex());
        }
        QProcess child;
        // KIVO_RESTORE_CHILD is a build-time path to the child program. The arguments follow the
        // order the child reads them: store path, accounts origin, secure-token origin, API key.
        child.start(QStringLiteral(KIVO_RESTORE_CHILD),
                    {path, config().accountsOrigin, config().secureTokenOrigin, config().apiKey});
        QVERIFY(child.waitForFinished(30000));
        QCOMPARE(child.exitCode(), 0);
        const QJsonObject out = QJsonDocument::fromJson(child.readAllStandardOutput()).object();
        QCOMPARE(out.value("states").toInt(), 1);
        QVERIFY(out.value("signedIn").toBool());
        QCOMPARE(out.value("uid").toString(), uid);
        QCOMPARE(out.value("email").toString(), email);
        QCOMPARE(out.value("tokenSha").toString(), tokenSha); // still fresh: no refresh needed

        // Nothing stored: the first state is "signed out", reported once.
        QFile::remove(path);
        child.start(QStringLiteral(KIVO_RESTORE_CHILD), {path, config().accountsOrigin, config().secureTokenOrigin, config().apiKey});
        QVERIFY(child.waitForFinished(30000));
        const QJsonObject none = QJsonDocument::fromJson(child.readAllStandardOutput()).object();
        QCOMPARE(none.value("states").toInt(), 1);
        QVERIFY(!none.value("signedIn").toBool());
    }

    void forcedRefresh()
    {
        MemorySettingsStore store;
        AccountsClient client(config(), &store);
        wait(client.createUserWithEmailAndPassword(freshEmail(), kPassword));
        QSignalSpy states(&client, &AccountsClient::authStateChanged);
        QTest::qWait(1100); // the emulator's tokens change with the second they are issued
        const QString before = client.currentUser()->idToken;
        m_relay.clearRequests();

        // Two non-forced calls must both return the cached token. A zero count on the token
        // endpoint proves neither call refreshed.
        QCOMPARE(wait(client.getIdToken(false)), before);
        // Handing the cached token out must leave it cached.
        QCOMPARE(client.currentUser()->idToken, before);
        QCOMPARE(wait(client.getIdToken(false)), before);
        QCOMPARE(m_relay.count(QStringLiteral("/securetoken.googleapis.com/v1/token")), 0);

        // A forced call makes exactly one token request. It replaces both the in-memory and the
        // stored token, yet emits no state change.
        const QString fresh = wait(client.getIdToken(true));
        QCOMPARE(m_relay.count(QStringLiteral("/securetoken.googleapis.com/v1/token")), 1);
        QVERIFY(fresh != before);
        QCOMPARE(client.currentUser()->idToken, fresh);
        QCOMPARE(storedUser(store).value("idToken").toString(), fresh);
        QCOMPARE(states.count(), 0); // a refresh is no change of state
    }

    void expiringTokenRefreshedOnceForConcurrentCallers()
    {
        MemorySettingsStore store;
        AccountsClient client(config(), &store);
        QDateTime now = QDateTime::currentDateTimeUtc();
        // The injected clock lets the test jump toward expiry instead of waiting; the client reads
        // time only through it, so moving now is enough.
        client.setClock([&now] { return now; });
        wait(client.createUserWithEmailAndPassword(freshEmail(), kPassword));
        const QString first = client.currentUser()->idToken;
        m_relay.clearRequests();

        // Worked numbers: the expiry check below shows a 3600 s lifetime. After 54 minutes 6
        // remain and no refresh happens; after 56 minutes 4 remain and a refresh does. So the
        // refresh margin lies between 4 and 6 minutes.
        now = now.addSecs(54 * 60); // 6 minutes left: still handed out as it is
        QCOMPARE(wait(client.getIdToken(false)), first);
        QCOMPARE(m_relay.count(QStringLiteral("/v1/token")), 0);

        now = now.addSecs(2 * 60); // 4 minutes left: refreshed, once for all callers
        // All three calls start before any is awaited, so they overlap. They share a single
        // /v1/token request, including the forced one.
        auto a = client.getIdToken(false);
        auto b = client.getIdToken(false);
        auto c = client.getIdToken(true);
        const QString ta = wait(std::move(a));
        const QString tb = wait(std::move(b));
        const QString tc = wait(std::move(c));
        QCOMPARE(m_relay.count(QStringLiteral("/v1/token")), 1);
        QCOMPARE(tb, ta);
        QCOMPARE(tc, ta);
        // The new expiry equals the injected now plus 3600 s, so it is computed from the client's
        // clock.
        QCOMPARE(client.currentUser()->idTokenExpiry, now.addSecs(3600));
        QCOMPARE(wait(client.getIdToken(false)), ta);
        QCOMPARE(m_relay.count(QStringLiteral("/v1/token")), 1);
    }

    void refusedRefresh_data()
    {
        QTest::addColumn<QByteArray>("serviceError");
        QTest::addColumn<QString>("code");
        QTest::addColumn<bool>("signedOut");
        // TOKEN_EXPIRED and USER_DISABLED sign the user out and clear the store.
        // INVALID_REFRESH_TOKEN fails the call but keeps the user.
        QTest::newRow("revoked session") << QByteArray("TOKEN_EXPIRED") << "user-token-expired" << true;
        QTest::newRow("disabled account") << QByteArray("USER_DISABLED") << "user-disabled" << true;
        QTest::newRow("unknown refresh token") << QByteArray("INVALID_REFRESH_TOKEN") << "invalid-user-token" << false;
    }

    void refusedRefresh()
    {
        QFETCH(QByteArray, serviceError);
        QFETCH(QString, code);
        QFETCH(bool, signedOut);
        MemorySettingsStore store;
        AccountsClient client(config(), &store);
        wait(client.createUserWithEmailAndPassword(freshEmail(), kPassword));
        QSignalSpy states(&client, &AccountsClient::authStateChanged);
        // Makes the token endpoint answer with a 400 whose message is the row's service error,
        // built in the shape of the service's error body.
        m_relay.respond(QStringLiteral("/v1/token"), 400,
                        R"({"error":{"code":400,"message":")" + serviceError + R"(","status":"INVALID_ARGUMENT"}})");
        std::optional<AuthFailure> f;
        try {
            wait(client.getIdToken(true));
        } catch (const AuthFailure &e) {
            f = e;
        }
        QVERIFY(f);
        QCOMPARE(f->code(), code);
        // Signing out here counts as a state change and empties the store; a kept user leaves both
        // the count and the store untouched.
        QCOMPARE(bool(client.currentUser()), !signedOut);
        QCOMPARE(states.count(), signedOut ? 1 : 0);
        QCOMPARE(store.values.isEmpty(), signedOut);
    }
};

// The .moc include that follows is needed because a Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestAccountsClient)
#include "test_accounts_client.moc"

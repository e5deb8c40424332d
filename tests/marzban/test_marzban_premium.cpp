// The premium check before a synchronisation, against the real Firestore and Auth emulators.
#include "panel_fixture.h"

#include "backend/accounts_client.h"
#include "backend/document_database.h"
#include "backend/firestore_rest.h"
#include "backend/firestore_values.h"
#include "peers/emulators.h"
#include "peers/delay_relay.h"
#include "peers/fault_relay.h"
#include "services/auth_service.h"

#include <QJsonArray>

using namespace kivo;
using namespace kivo::test;

namespace {

// The expected data_limit of a panel account without a limit.
const QJsonValue kNull(QJsonValue::Null);

// Writes users/<uid> straight into the emulator with the owner token, outside the rules the app's
// own reads obey. The arguments are taken by value, so the coroutine keeps its own copies while it
// is suspended.
QCoro::Task<> seed(AppConfig config, QString uid, QJsonObject fields)
{
    const auto client = makeHttpClient(HttpClients::backend(), nullptr);
    const QStringList path{QStringLiteral("users"), uid};
    co_await FirestoreRest(config).write(*client, path, FirestoreEmulator::ownerToken(), fields);
}

} // namespace

// Runs MarzbanService against the Auth and Firestore emulators, together with the functions and
// HTTPS panel peers from PanelFixture. One signed-in account, made in initTestCase, serves every
// test that reads through m_accounts.
class TestMarzbanPremium : public QObject {
    Q_OBJECT
    PanelFixture f;
    AuthEmulator m_auth;
    FirestoreEmulator m_db;
    MemorySettingsStore m_accountsStore;
    std::unique_ptr<AccountsClient> m_accounts;
    std::unique_ptr<DocumentDatabase> m_database;
    FaultRelay m_dbRelay; // in front of the Firestore emulator, for the account service
    // The Auth emulator is never cleared between tests, so this counter keeps the e-mail addresses
    // of each row distinct.
    int m_serial = 0;

    AppConfig config() const
    {
        // Adds the panel's CA file, so that the service accepts the panel peer's HTTPS
        // certificate.
        AppConfig c = emulatorConfig(m_auth.origin(), m_db.origin(), f.functions.baseUrl());
        c.panelCaFile = f.panel.caFile();
        return c;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QString error;
        QVERIFY2(f.start(&error), qPrintable(error));
        // The emulator runs with the project's rules, so the app's own reads are checked as in
        // production.
        QVERIFY2(m_db.start(peersDir() + QStringLiteral("/firestore.rules"), &error), qPrintable(error));
        QVERIFY2(m_auth.start(&error), qPrintable(error));
        // The relay forwards to the emulator and lets tests hold chosen requests back; it is used
        // only where a test points firestoreOrigin at it.
        QVERIFY(m_dbRelay.start(m_db.port()));
        m_accounts = std::make_unique<AccountsClient>(config(), &m_accountsStore);
        m_database = std::make_unique<DocumentDatabase>(config(), m_accounts.get());
        // This stays the current user for the rest of the run.
        wait(m_accounts->createUserWithEmailAndPassword(QStringLiteral("payer@example.com"), QStringLiteral("payer-pass-1")));
    }

    void init()
    {
        f.reset();
        // Clearing the database keeps one row's user document from deciding the next row's
        // verdict.
        m_db.clear();
    }

    // Premium or not decides the limit of the account made on the panel: none or the free one.
    void premiumCheck_data()
    {
        QTest::addColumn<bool>("signedIn"); // else a stored REST session
        QTest::addColumn<QJsonValue>("fields"); // undefined: no user document
        QTest::addColumn<bool>("premium");
        const QDateTime now = QDateTime::currentDateTimeUtc();
        const QJsonObject yes = fs::booleanValue(true);
        const QJsonValue none(QJsonValue::Undefined);
        // Each case runs twice: once through the signed-in account and database clients, once
        // through the stored REST session alone.
        for (const bool signedIn : {false, true}) {
            const char *via = signedIn ? "signed in: " : "stored session: ";
            QTest::addRow("%sopen-ended premium", via) << signedIn << QJsonValue(QJsonObject{{"isPremium", yes}}) << true;
            QTest::addRow("%spremium until tomorrow", via)
                << signedIn << QJsonValue(QJsonObject{{"isPremium", yes}, {"premiumUntil", fs::timestampValue(now.addDays(1))}})
                << true;
            QTest::addRow("%spremium that ended", via)
                << signedIn << QJsonValue(QJsonObject{{"isPremium", yes}, {"premiumUntil", fs::timestampValue(now.addDays(-1))}})
                << false;
            QTest::addRow("%snot premium", via) << signedIn << QJsonValue(QJsonObject{{"isPremium", fs::booleanValue(false)}})
                                                << false;
            QTest::addRow("%sisPremium as a text", via)
                << signedIn << QJsonValue(QJsonObject{{"isPremium", fs::stringValue("true")}}) << false;
            // The direct read ignores such an end; the REST read (which follows it) reads
            // a "premiumUntil" without a time stamp as no end at all.
            QTest::addRow("%spremiumUntil of another kind", via)
                << signedIn << QJsonValue(QJsonObject{{"isPremium", yes}, {"premiumUntil", fs::stringValue("2099-01-01")}})
                << true;
            QTest::addRow("%sno user document", via) << signedIn << none << false;
        }
    }

    void premiumCheck()
    {
        QFETCH(bool, signedIn);
        QFETCH(QJsonValue, fields);
        QFETCH(bool, premium);
        // The REST session's user is an arbitrary id; the owner token lets its read pass the
        // rules.
        const QString uid = signedIn ? m_accounts->currentUser()->uid : QStringLiteral("restSessionUser42");
        if (!signedIn)
            f.storeSession({{"localId", uid}, {"idToken", FirestoreEmulator::ownerToken()}});
        if (fields.isObject())
            wait(seed(config(), uid, fields.toObject()));

        // Without accounts and database clients, the service can only use the stored session in
        // mz_manual_session.
        MarzbanService s(config(), f.store.get(), f.dio.get(), signedIn ? m_accounts.get() : nullptr,
                         signedIn ? m_database.get() : nullptr);
        s.updateServers({PanelFixture::marzban("Panel A", f.panel.baseUrl())});
        const MarzbanUser user = wait(s.syncUser(false));

        QCOMPARE(user.links.size(), 1);
        const QStringList lines = f.panel.requestLines();
        QCOMPARE(lines.size(), 2); // read, then create
        // The panel account's name is read back from the first request, "GET /api/user/<name>".
        const QString name = lines.first().mid(QStringLiteral("GET /api/user/").size());
        // Premium means no limit (null); otherwise kFreeLimit, 10 × 1073741824 = 10737418240
        // bytes.
        QCOMPARE(f.panel.user(name)->value("data_limit"), premium ? kNull : QJsonValue(kFreeLimit));
        // Neither fallback message appears: the check reached a verdict itself.
        QVERIFY(f.linesStartingWith("MarzbanService: Premium state unknown").isEmpty());
        QVERIFY(f.linesStartingWith("MarzbanService: Plugin check failed").isEmpty());
    }

    // The backend warm-up opens the REST read's connection, which the check then takes.
    void warmUpBackend()
    {
        // A zero-delay relay is used only to count the TCP connections and the sends made on each.
        DelayRelay relay(std::chrono::milliseconds(0));
        QVERIFY(relay.start(m_db.port()));
        AppConfig c = config();
        c.firestoreOrigin = QStringLiteral("http://127.0.0.1:%1").arg(relay.port());
        f.storeSession({{"localId", "restSessionUser42"}, {"idToken", FirestoreEmulator::ownerToken()}});
        MarzbanService s(c, f.store.get(), f.dio.get());
        s.updateServers({PanelFixture::marzban("Panel A", f.panel.baseUrl())});
        s.warmUpBackend();
        // The warm-up opens a connection but sends nothing on it.
        QTRY_COMPARE_WITH_TIMEOUT(relay.connections().size(), 1, 10000);
        QVERIFY(relay.connections().first().sends.isEmpty());
        wait(s.syncUser(false));
        // The synchronisation's REST read reuses the warmed connection: still one connection, now
        // with one send.
        QCOMPARE(relay.connections().size(), 1);
        QCOMPARE(relay.connections().first().sends.size(), 1);
        // No document was seeded, so the REST check logs one error and treats the user as not
        // premium.
        QVERIFY(f.linesStartingWith("MarzbanService: REST premium check error: ").size() == 1); // no document: no premium
    }

    // The panel's account read goes out beside the premium check, whose reads are held
    // back at the relay; the check's REST read follows its first read (for a user it did
    // not find premium), and the panel's creation or update waits for the verdict.
    void readBesideTheCheck_data()
    {
        QTest::addColumn<bool>("premium");
        QTest::addColumn<QJsonValue>("panelLimit"); // undefined: no account
        QTest::addColumn<QStringList>("changes");    // after the read; "<name>" for the account
        QTest::addColumn<QJsonValue>("limitAfter");
        QTest::newRow("free user, account made") << false << QJsonValue(QJsonValue::Undefined)
                                                 << QStringList{"POST /api/user"} << QJsonValue(kFreeLimit);
        QTest::newRow("premium user, limit lifted")
            << true << QJsonValue(kFreeLimit) << QStringList{"POST /api/user/<name>/reset", "PUT /api/user/<name>"} << kNull;
    }

    void readBesideTheCheck()
    {
        QFETCH(bool, premium);
        QFETCH(QJsonValue, panelLimit);
        QFETCH(QStringList, changes);
        QFETCH(QJsonValue, limitAfter);
        const QString uid = m_accounts->currentUser()->uid;
        // Panel names are "u" plus the first 12 characters of the lowercased uid, e.g. uid
        // "AbCdEfGhIjKlMn" gives "uabcdefghijkl".
        const QString name = QStringLiteral("u") + uid.toLower().left(12);
        wait(seed(config(), uid, {{"isPremium", fs::booleanValue(premium)}}));
        if (!panelLimit.isUndefined())
            f.panel.putUser(name, panelLimit, QStringLiteral("limited"), 0);
        AppConfig c = config();
        c.firestoreOrigin = m_dbRelay.origin();
        // A database client of its own goes through the relay, so its reads can be held;
        // m_database talks to the emulator directly.
        DocumentDatabase database(c, m_accounts.get());
        const QString document = QStringLiteral("/users/") + uid;
        FaultRelay::Fault hold;
        hold.pathContains = document;
        hold.method = "GET";
        hold.action = FaultRelay::Action::Hold;
        // Two holds cover a free user's two reads: the direct one, then the REST one.
        hold.times = 2;
        m_dbRelay.addFault(hold);
        m_dbRelay.clearRequests();

        MarzbanService s(c, f.store.get(), f.dio.get(), m_accounts.get(), &database);
        s.updateServers({PanelFixture::marzban("Panel A", f.panel.baseUrl())});
        auto run = s.syncUser(false);
        const QStringList read{"GET /api/user/" + name};
        // The panel read goes out while the first document read is still held, so the two run side
        // by side.
        QTRY_COMPARE_WITH_TIMEOUT(f.panel.requestLines(), read, 15000);
        QCOMPARE(m_dbRelay.count(document, "GET"), 1);
        m_dbRelay.release();
        if (!premium) {
            // For a free user the REST read follows and is held in turn; the panel has still seen
            // nothing but the read, so creation waits for the verdict.
            QTRY_COMPARE_WITH_TIMEOUT(m_dbRelay.count(document, "GET"), 2, 15000);
            QCOMPARE(f.panel.requestLines(), read);
            m_dbRelay.release();
        }
        wait(std::move(run));
        m_dbRelay.clearFaults();

        // A premium verdict from the first read makes the REST read unnecessary.
        QCOMPARE(m_dbRelay.count(document, "GET"), premium ? 1 : 2);
        QStringList expected = read;
        for (const QString &change : changes)
            expected << QString(change).replace(QStringLiteral("<name>"), name);
        QCOMPARE(f.panel.requestLines(), expected);
        QCOMPARE(f.panel.user(name)->value("data_limit"), limitAfter);
    }

    // Premium belongs to its own user: user A's profile (premium until tomorrow) never
    // passes to B, neither by a read for A that answers once B has signed in (held back
    // at the relay) nor after A deleted the account. B's panel account is made, or set,
    // with the free limit by a synchronisation that asks the account service.
    void premiumStaysWithItsUser_data()
    {
        QTest::addColumn<QString>("path"); // how A leaves
        QTest::addColumn<QJsonValue>("panelLimit"); // B's panel account before; undefined: none
        QTest::newRow("read answers after sign-out, B's account made") << "sign-out" << QJsonValue(QJsonValue::Undefined);
        QTest::newRow("read answers after a switch to B, B's account set") << "switch" << QJsonValue(5 * kGiB);
        QTest::newRow("A deleted the account, B's account made") << "delete" << QJsonValue(QJsonValue::Undefined);
        QTest::newRow("A deleted the account, B's unlimited account set") << "delete" << kNull;
    }

    void premiumStaysWithItsUser()
    {
        QFETCH(QString, path);
        QFETCH(QJsonValue, panelLimit);
        AppConfig c = config();
        c.firestoreOrigin = m_dbRelay.origin();
        MemorySettingsStore store;
        AccountsClient accounts(c, &store);
        DocumentDatabase database(c, &accounts);
        AuthService auth(c, &accounts, &database, &store, nullptr, nullptr);
        // A step is settled once the auth service is initialised and has no background tasks left.
        const auto settled = [&auth] { return auth.isInitialized() && auth.backgroundTasks() == 0; };
        QTRY_VERIFY_WITH_TIMEOUT(settled(), 30000);

        const QString password = QStringLiteral("premium-owner-1");
        const QString a = wait(accounts.createUserWithEmailAndPassword(QStringLiteral("a%1@example.com").arg(++m_serial), password)).uid;
        const QString bEmail = QStringLiteral("b%1@example.com").arg(m_serial);
        const QString b = wait(accounts.createUserWithEmailAndPassword(bEmail, password)).uid;
        const QDateTime tomorrow = QDateTime::currentDateTimeUtc().addDays(1);
        wait(seed(config(), a, {{"isPremium", fs::booleanValue(true)}, {"premiumUntil", fs::timestampValue(tomorrow)},
                                {"referralCount", fs::integerValue(0)}}));
        wait(seed(config(), b, {{"isPremium", fs::booleanValue(false)}, {"referralCount", fs::integerValue(0)}}));
        QTRY_VERIFY_WITH_TIMEOUT(settled(), 30000);
        wait(auth.signInWithEmail(QStringLiteral("a%1@example.com").arg(m_serial), password));
        // Besides the uid, the profile must be loaded, so that hasPremiumAccess reflects A's
        // document.
        QTRY_VERIFY_WITH_TIMEOUT(settled() && auth.uid() == a && auth.profile(), 30000);
        QVERIFY(auth.hasPremiumAccess());

        // Holds A's reload, which is started now but finished only after B has signed in.
        std::optional<QCoro::Task<>> lateRead;
        if (path == QLatin1String("delete")) {
            wait(auth.deleteAccount());
        } else {
            FaultRelay::Fault hold;
            hold.pathContains = QStringLiteral("/users/") + a;
            hold.method = "GET";
            hold.action = FaultRelay::Action::Hold;
            m_dbRelay.addFault(hold);
            m_dbRelay.clearRequests();
            lateRead.emplace(auth.reloadUser());
            // Wait until the reload's read for A has reached the relay and is held there.
            QTRY_COMPARE_WITH_TIMEOUT(m_dbRelay.count(hold.pathContains, "GET"), 1, 15000);
            // On "switch" there is no sign-out: signing in B replaces A directly.
            if (path == QLatin1String("sign-out"))
                wait(auth.signOut());
        }
        wait(auth.signInWithEmail(bEmail, password));
        QTRY_VERIFY_WITH_TIMEOUT(settled() && auth.uid() == b && auth.profile(), 30000);
        if (lateRead) {
            m_dbRelay.release();
            // Only now does the held answer for A arrive, with B already current.
            wait(std::move(*lateRead));
            QTRY_VERIFY_WITH_TIMEOUT(settled(), 30000);
        }
        m_dbRelay.clearFaults();

        QCOMPARE(auth.uid(), std::optional<QString>(b));
        const QString name = QStringLiteral("u") + b.toLower().left(12);
        if (!panelLimit.isUndefined())
            f.panel.putUser(name, panelLimit, QStringLiteral("active"), 0);
        MarzbanService s(config(), f.store.get(), f.dio.get(), &accounts, &database);
        s.updateServers({PanelFixture::marzban("Panel A", f.panel.baseUrl())});
        // The premium flag comes from the auth service, which must be false for B, and kFreeLimit
        // is the limit to apply.
        wait(s.syncUser(auth.hasPremiumAccess(), kFreeLimit));
        // On failure the message lists every request the panel received.
        QVERIFY2(f.panel.user(name), qPrintable(f.panel.requestLines().join(QLatin1Char('\n'))));
        QCOMPARE(f.panel.user(name)->value("data_limit"), QJsonValue(kFreeLimit));
        // Without a prior account the service creates one; otherwise it updates B's by name.
        QVERIFY(f.panel.requestLines().contains(panelLimit.isUndefined() ? QStringLiteral("POST /api/user")
                                                                         : QStringLiteral("PUT /api/user/") + name));
        // The auth service's own state for B shows no premium access, no end date and isPremium
        // false.
        QVERIFY(!auth.hasPremiumAccess());
        QVERIFY(!auth.premiumUntil());
        QCOMPARE(auth.profile()->value(QStringLiteral("isPremium")), QVariant(false));
    }
};

QTEST_MAIN(TestMarzbanPremium)
#include "test_marzban_premium.moc"

// The account service against the real Auth and Firestore emulators (with the project's
// rules), through relays that inject the faults the emulators never give.
#include "auth/request_recorder.h"
#include "backend/accounts_client.h"
#include "backend/document_database.h"
#include "backend/firestore_values.h"
#include "core/log.h"
#include "peers/emulators.h"
#include "peers/fault_relay.h"
#include "peers/peer_process.h"
#include "platform/linux/device_info_linux.h"
#include "platform/memory_settings_store.h"
#include "platform/share.h"
#include "services/auth_service.h"
#include "services/log_service.h"
#include "support/wait.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace kivo;
using namespace kivo::test;
using namespace std::chrono_literals;

namespace {

// The password used for every account the tests create.
const QString kPassword = QStringLiteral("Sekret-Pass-2468");
const QString kSessionKey = QString::fromLatin1(AuthService::kManualSessionKey);
// Written to the machine-id file in initTestCase, and expectedDeviceId derives the expected id
// from it.
const QByteArray kMachineId = "5f0c2a9e3b7d4e1f8a6c0b2d4e6f8a1c";
// The lastError expected when profile synchronisation fails for a reason other than the network.
const QString kSyncFailedText = QStringLiteral("Exception: Синхронизация не удалась. Проверьте интернет.");
// The lastError expected when the database cannot be reached or does not answer in time.
const QString kNetworkText = QStringLiteral("Exception: NETWORK_ERROR_NEED_VPN");

QString json(const QJsonObject &o)
{
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

// An account made directly against the Auth emulator, with the tokens its sign-up returned.
struct RestAccount {
    QString uid, email, idToken, refreshToken;
};

// Everything one running app holds: its store, accounts client, database client and
// the account service, started the way the app starts it.
struct App {
    MemorySettingsStore store;
    std::unique_ptr<MachineIdDeviceInfo> device;
    std::unique_ptr<AccountsClient> accounts;
    std::unique_ptr<DocumentDatabase> database;
    std::unique_ptr<AuthService> auth;

    // Builds in dependency order: device info, the accounts client over the store, the database
    // over the accounts client, and then the service over all of them with the injected clock.
    // stored fills the store before any of these reads it.
    App(const AppConfig &config, const QString &machineIdFile, AuthService::Clock clock,
        const QMap<QString, QString> &stored = {})
    {
        store.values = stored;
        device = std::make_unique<MachineIdDeviceInfo>(machineIdFile);
        accounts = std::make_unique<AccountsClient>(config, &store);
        database = std::make_unique<DocumentDatabase>(config, accounts.get());
        auth = std::make_unique<AuthService>(config, accounts.get(), database.get(), &store, nullptr, device.get(),
                                             std::move(clock));
    }
    ~App()
    {
        // Whatever the test left running resumes into the service: let it end first.
        QTRY_COMPARE_WITH_TIMEOUT(auth->backgroundTasks(), 0, 40000);
    }
    // Start-up (or the state event) has run to its end.
    bool settled() const { return auth->isInitialized() && auth->backgroundTasks() == 0; }
    // Parses the raw session entry. A missing key, or text that is not a JSON object, gives an
    // empty object.
    QJsonObject storedSession() const { return QJsonDocument::fromJson(store.values.value(kSessionKey).toUtf8()).object(); }
};

// Runs the task to completion and returns what it threw, or null if it succeeded. The user it
// returns is dropped.
std::exception_ptr failureOf(QCoro::Task<AccountUser> task)
{
    try {
        wait(std::move(task));
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// The next `times` reads of a user document find none.
FaultRelay::Fault documentMissing(int times)
{
    FaultRelay::Fault missing;
    // Matches GETs of any user document and answers them with a 404 NOT_FOUND body.
    missing.pathContains = QStringLiteral("/users/");
    missing.method = "GET";
    missing.action = FaultRelay::Action::Respond;
    missing.status = 404;
    missing.body = R"({"error":{"code":404,"message":"Document not found.","status":"NOT_FOUND"}})";
    missing.times = times;
    return missing;
}

// Rethrows a captured failure so the translator can read it. The pointer must not be null, and a
// failure not derived from std::exception escapes the function.
QString translated(const std::exception_ptr &failure, bool russian)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception &e) {
        return AuthService::translateError(e, russian);
    }
}

} // namespace

// The emulators start once for the whole case, so accounts and documents persist between tests,
// and each test works with fresh addresses.
class TestAuthService : public QObject {
    Q_OBJECT
    AuthEmulator m_auth;
    FirestoreEmulator m_db;
    FaultRelay m_authRelay; // in front of the Auth emulator
    FaultRelay m_dbRelay;   // in front of the Firestore emulator
    RequestRecorder m_recorder; // in front of m_dbRelay: keeps the query strings
    QTemporaryDir m_dir;
    QString m_machineIdFile;
    // The time the injected clock returns. init resets it, and tests move it forward to make
    // premium periods end.
    QDateTime m_now;
    // Counter for freshEmail, so each call yields an address no earlier test used.
    int m_serial = 0;
    // Created once in initTestCase.
    RestAccount m_existing; // an account for the refused-credentials cases

    // Accounts and token calls go through m_authRelay, with each original host kept as a path
    // prefix. Database calls go through m_recorder, then m_dbRelay, then the emulator.
    AppConfig config() const
    {
        AppConfig c;
        c.apiKey = QString::fromLatin1(kEmulatorApiKey);
        c.projectId = databaseProject();
        c.accountsOrigin = m_authRelay.origin() + QStringLiteral("/identitytoolkit.googleapis.com");
        c.secureTokenOrigin = m_authRelay.origin() + QStringLiteral("/securetoken.googleapis.com");
        c.firestoreOrigin = m_recorder.origin();
        return c;
    }
    AuthService::Clock clock()
    {
        // Reads m_now at every call, so moving m_now later also moves the clock of an app that is
        // already running.
        return [this] { return m_now; };
    }
    // An empty project id stands for the default config and an empty path for the default
    // machine-id file. A caller that changes one origin starts from config().
    std::unique_ptr<App> app(const QMap<QString, QString> &stored = {}, AppConfig c = {}, QString machineIdFile = {})
    {
        if (c.projectId.isEmpty())
            c = config();
        return std::make_unique<App>(c, machineIdFile.isEmpty() ? m_machineIdFile : machineIdFile, clock(), stored);
    }
    QString freshEmail() { return QStringLiteral("auth%1@example.com").arg(++m_serial); }

    // The users collection URL taken straight from the emulator, so owner reads and writes bypass
    // both relays and appear in neither count.
    QString documentsUrl() const
    {
        return m_db.documentsUrl() + QStringLiteral("users/");
    }
    // The user document as the backend sees it (the emulator's owner passes every rule).
    std::optional<QJsonObject> ownerRead(const QString &uid) const
    {
        // Any status other than 200, such as 404 for a missing document, gives nullopt. Otherwise
        // it returns the typed fields object.
        const SyncAnswer a = httpSync("GET", QUrl(documentsUrl() + uid), {},
                                      {{"Authorization", "Bearer " + FirestoreEmulator::ownerToken().toUtf8()}});
        if (a.status != 200)
            return std::nullopt;
        return a.json().toObject().value(QStringLiteral("fields")).toObject();
    }
    // A whole-document write by the backend.
    bool ownerWrite(const QString &uid, const QJsonObject &fields) const
    {
        // Succeeds only on status 200. The fields must already be in the typed form the fs helpers
        // build.
        return httpSync("PATCH", QUrl(documentsUrl() + uid), QJsonDocument(fs::fieldsBody(fields)).toJson(),
                        {{"Authorization", "Bearer " + FirestoreEmulator::ownerToken().toUtf8()}})
                   .status == 200;
    }
    // Signs up directly at the Auth emulator, not through the relay, so the relay's request counts
    // stay untouched. An error answer leaves the uid and tokens empty.
    RestAccount signUpRest()
    {
        RestAccount acc;
        acc.email = freshEmail();
        const QJsonObject body{{"email", acc.email}, {"password", kPassword}, {"returnSecureToken", true}};
        const SyncAnswer a = httpSync("POST",
                                      QUrl(m_auth.accountsOrigin() + QStringLiteral("/v1/accounts:signUp?key=") +
                                           QString::fromLatin1(kEmulatorApiKey)),
                                      QJsonDocument(body).toJson());
        const QJsonObject o = a.json().toObject();
        acc.uid = o.value("localId").toString();
        acc.idToken = o.value("idToken").toString();
        acc.refreshToken = o.value("refreshToken").toString();
        return acc;
    }
    // Builds the session as the app stores it. displayName and panel are extra fields that a token
    // refresh must carry over. A non-empty refreshToken replaces the account's own.
    QMap<QString, QString> storedSession(const RestAccount &acc, const QString &refreshToken = {}) const
    {
        return {{kSessionKey, json({{"localId", acc.uid},
                                    {"email", acc.email},
                                    {"idToken", acc.idToken},
                                    {"refreshToken", refreshToken.isEmpty() ? acc.refreshToken : refreshToken},
                                    {"displayName", "Ann"},
                                    {"panel", QJsonObject{{"server", 2}}}})}};
    }
    // Uses the same derivation as the app, so comparisons check that the value reaches the profile
    // rather than re-check the algorithm.
    QString expectedDeviceId() const { return MachineIdDeviceInfo::deviceIdFor(kMachineId); }

private Q_SLOTS:
    void initTestCase()
    {
        Log::setConsoleEnabled(false);
        QString error;
        // The emulators start first, because each relay forwards to an emulator port and the
        // recorder forwards to the database relay's port.
        QVERIFY2(m_db.start(peersDir() + QStringLiteral("/firestore.rules"), &error), qPrintable(error));
        QVERIFY2(m_auth.start(&error), qPrintable(error));
        QVERIFY(m_authRelay.start(m_auth.port()));
        QVERIFY(m_dbRelay.start(m_db.port()));
        QVERIFY(m_recorder.start(m_dbRelay.port()));
        m_machineIdFile = m_dir.filePath(QStringLiteral("machine-id"));
        QFile f(m_machineIdFile);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // The file ends with a newline, as machine-id files do.
        f.write(kMachineId + '\n');
        f.close();
        // This also shows the emulator accepts sign-ups before any test relies on that.
        m_existing = signUpRest();
        QVERIFY(!m_existing.uid.isEmpty());
    }

    void init()
    {
        // Every test starts from the same clock time, which the premium rows' dates are built
        // around.
        m_now = QDateTime(QDate(2026, 3, 1), QTime(12, 0));
        m_authRelay.clearFaults();
        m_authRelay.clearRequests();
        m_dbRelay.clearFaults();
        m_dbRelay.clearRequests();
        m_recorder.clear();
        // A test that turns improved e-mail privacy on would otherwise leave it on for the next
        // test.
        m_auth.setImprovedEmailPrivacy(false);
        Log::clear();
    }

    void signUpCreatesProfileAndSignInReadsItBack()
    {
        auto a = app();
        QTRY_VERIFY_WITH_TIMEOUT(a->settled(), 30000);
        const QString email = freshEmail();
        // Blanks around both are dropped: the later sign-in without them succeeds.
        const AccountUser created =
            wait(a->auth->signUpWithEmail(QStringLiteral("  ") + email + QStringLiteral(" "), QStringLiteral(" ") + kPassword + QStringLiteral("  ")));
        QCOMPARE(created.email, email);
        // Exactly one verification mail is queued for the new address.
        QCOMPARE(m_auth.oobCodes(email, QStringLiteral("VERIFY_EMAIL")).size(), 1);

        QTRY_VERIFY_WITH_TIMEOUT(a->settled(), 30000);
        QVERIFY(a->auth->profile());
        QVERIFY(!a->auth->lastError());
        QCOMPARE(a->auth->uid(), std::optional<QString>(created.uid));
        const QVariantMap p = *a->auth->profile();
        const QString code = p.value("referralCode").toString();
        // The generated referral code is eight upper-case hexadecimal digits.
        QVERIFY2(QRegularExpression(QStringLiteral("^[0-9A-F]{8}$")).match(code).hasMatch(), qPrintable(code));
        QCOMPARE(p.value("referralCount"), QVariant(qint64(0)));
        QCOMPARE(p.value("isPremium"), QVariant(false));
        QCOMPARE(p.value("deviceId").toString(), expectedDeviceId());
        // createdAt comes from the injected clock, not from the system time.
        QCOMPARE(p.value("createdAt").toDateTime(), m_now);
        QVERIFY(!p.contains("referredBy"));

        const auto doc = ownerRead(created.uid);
        QVERIFY(doc);
        QStringList keys = doc->keys();
        keys.sort();
        // The created document holds exactly these five fields and no referredBy.
        QCOMPARE(keys, (QStringList{"createdAt", "deviceId", "isPremium", "referralCode", "referralCount"}));
        QCOMPARE(doc->value("referralCode"), QJsonValue(fs::stringValue(code)));
        QCOMPARE(doc->value("referralCount"), QJsonValue(fs::integerValue(0)));
        QCOMPARE(doc->value("isPremium"), QJsonValue(fs::booleanValue(false)));
        QCOMPARE(doc->value("deviceId"), QJsonValue(fs::stringValue(expectedDeviceId())));
        QCOMPARE(fs::parseTimestamp(doc->value("createdAt")["timestampValue"].toString()), m_now);

        // The read carried no query at all (the real database refuses unknown
        // parameters); the creation was conditional on the document being absent.
        int reads = 0;
        for (const QByteArray &line : m_recorder.requestLines()) {
            if (line.startsWith("GET ")) {
                ++reads;
                QVERIFY2(!line.contains('?'), line.constData());
            } else if (line.startsWith("PATCH ")) {
                QVERIFY2(line.contains("currentDocument.exists=false"), line.constData());
            }
        }
        QCOMPARE(reads, 1);
        // Exactly one creation write was made.
        QCOMPARE(m_dbRelay.count("/users/", "PATCH"), 1);

        QVERIFY(!a->auth->currentUser()->emailVerified);
        // Opening the emulator's link verifies the address, and the change only shows after
        // reloadUser().
        QVERIFY(m_auth.openOobLink(m_auth.oobCodes(email, QStringLiteral("VERIFY_EMAIL")).last().value("oobLink").toString()));
        wait(a->auth->reloadUser());
        QVERIFY(a->auth->currentUser()->emailVerified);

        QSignalSpy changed(a->auth.get(), &AuthService::changed);
        wait(a->auth->signOut());
        QVERIFY(changed.count() >= 1);
        QVERIFY(!a->auth->uid());
        QVERIFY(!a->auth->profile());
        QVERIFY(!a->auth->currentUser());
        QVERIFY(!a->accounts->currentUser());

        // The counts start afresh here, so the check below covers only the sign-in: it finds the
        // document and creates nothing.
        m_dbRelay.clearRequests();
        wait(a->auth->signInWithEmail(email, kPassword));
        QTRY_VERIFY_WITH_TIMEOUT(a->settled(), 30000);
        QVERIFY(a->auth->profile());
        QCOMPARE(a->auth->profile()->value("referralCode").toString(), code);
        // The profile's createdAt text must equal the stored timestamp text.
        QCOMPARE(a->auth->profile()->value("createdAt").toString(), doc->value("createdAt")["timestampValue"].toString());
        QCOMPARE(m_dbRelay.count("/users/", "PATCH"), 0);
    }

    // A password that is a word of the log's own lines reaches no line and masks nothing:
    // the exported log reads as its lines were written.
    void passwordLeavesNoTraceInTheExportedLog()
    {
        const QString password = QStringLiteral("successful");
        const QString email = freshEmail();
        auto a = app();
        QTRY_VERIFY_WITH_TIMEOUT(a->settled(), 30000);
        wait(a->auth->signUpWithEmail(email, password));
        QTRY_VERIFY_WITH_TIMEOUT(a->settled(), 30000);
        wait(a->auth->signOut());
        // A wrong password that starts with the real one must fail.
        QVERIFY(failureOf(a->auth->signInWithEmail(email, QStringLiteral("successful-not"))));
        // The leading blank is dropped, so this sign-in succeeds.
        wait(a->auth->signInWithEmail(email, QStringLiteral(" ") + password));
        QTRY_VERIFY_WITH_TIMEOUT(a->settled(), 30000);
        QVERIFY(a->auth->profile());

        // Records the exported file's path instead of sharing the file.
        struct RecordingShare : Share {
            QString path;
            void shareFile(const QString &file, const QString &) override { path = file; }
        } share;
        QTemporaryDir temp;
        const std::optional<QString> exported = LogService::exportLogs(share, temp.path());
        QVERIFY(exported);
        QFile file(*exported);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString content = QString::fromUtf8(file.readAll());
        const QStringList lines = content.split(QLatin1Char('\n'));
        QVERIFY2(lines.count(QStringLiteral("AuthService: REST Sync successful")) >= 1, qPrintable(content));
        // No "***" masking appears anywhere in the export.
        QVERIFY2(!content.contains(QStringLiteral("***")), qPrintable(content));
        // The word appears where the program's own texts hold it, and nowhere else.
        for (const QString &line : lines) {
            if (line.contains(password))
                QCOMPARE(line, QStringLiteral("AuthService: REST Sync successful"));
        }
    }

    void newProfileWithoutDeviceId()
    {
        // The machine-id file does not exist, so the new profile gets "unknown" as its device id.
        auto a = app({}, config(), m_dir.filePath(QStringLiteral("missing")));
        const AccountUser u = wait(a->auth->signUpWithEmail(freshEmail(), kPassword));
        QTRY_VERIFY_WITH_TIMEOUT(a->settled(), 30000);
        QVERIFY(a->auth->profile());
        QCOMPARE(a->auth->profile()->value("deviceId").toString(), QStringLiteral("unknown"));
        QCOMPARE(ownerRead(u.uid)->value("deviceId"), QJsonValue(fs::stringValue("unknown")));
    }

    void creationKeepsWhatTheBackendWroteMeanwhile()
    {
        // The read finds nothing; before the creation arrives, the backend has written the
        // document (a referral, bonus traffic). The creation must not replace it.
        const RestAccount acc = signUpRest();
        QVERIFY(ownerWrite(acc.uid, {{"referralCode", fs::stringValue("BACKEND1")},
                                     {"referredBy", fs::stringValue("FRIEND01")},
                                     {"referralCount", fs::integerValue(2)},
                                     {"isPremium", fs::booleanValue(false)},
                                     {"bonusTraffic", fs::integerValue(1024)}}));
        // Only the first read is answered with 404, and the document written above stays in the
        // emulator.
        m_dbRelay.addFault(documentMissing(1));

        auto a = app(storedSession(acc));
        QTRY_VERIFY_WITH_TIMEOUT(a->settled(), 30000);
        QVERIFY(!a->auth->lastError());
        QCOMPARE(a->auth->profile()->value("referralCode").toString(), QStringLiteral("BACKEND1"));
        QCOMPARE(a->auth->profile()->value("referredBy").toString(), QStringLiteral("FRIEND01"));
        QCOMPARE(a->auth->referralCount(), 2);
        const auto doc = ownerRead(acc.uid);
        QCOMPARE(doc->value("bonusTraffic"), QJsonValue(fs::integerValue(1024)));
        QCOMPARE(doc->value("referredBy"), QJsonValue(fs::stringValue("FRIEND01")));
        // The missing deviceId shows the creation write did not land on the existing document.
        QVERIFY(!doc->contains("deviceId"));
        // Two reads: the faked miss, then a re-read after the creation was refused because the
        // document exists.
        QCOMPARE(m_dbRelay.count("/users/", "GET"), 2);
        QCOMPARE(m_dbRelay.count("/users/", "PATCH"), 1);
    }

    // Only ALREADY_EXISTS says the document is there; any other refusal of the creation
    // (a 409 ABORTED is a contention) is a failure, and so is a document said to exist
    // that cannot then be found.
    void refusedCreation_data()
    {
        QTest::addColumn<QByteArray>("refusal");
        QTest::addColumn<int>("missingReads"); // reads answered 404
        QTest::addColumn<QString>("lastError");
        QTest::addColumn<int>("reads");
        QTest::newRow("409 ABORTED") << QByteArray(R"({"error":{"code":409,"message":"Too much contention on these documents.",)"
                                                   R"("status":"ABORTED"}})")
                                     << 1 << kNetworkText << 1;
        QTest::newRow("exists, then not found") << QByteArray(R"({"error":{"code":409,"message":"Document already exists",)"
                                                              R"("status":"ALREADY_EXISTS"}})")
                                                << 2 << kSyncFailedText << 2;
    }

    void refusedCreation()
    {
        QFETCH(QByteArray, refusal);
        QFETCH(int, missingReads);
        QFETCH(QString, lastError);
        QFETCH(int, reads);
        const RestAccount acc = signUpRest(); // no document
        m_dbRelay.addFault(documentMissing(missingReads));
        // Built like the missing-document fault, but it answers the one creation PATCH with 409
        // and the row's body.
        FaultRelay::Fault refused = documentMissing(1);
        refused.method = "PATCH";
        refused.status = 409;
        refused.body = refusal;
        m_dbRelay.addFault(refused);

        auto a = app(storedSession(acc));
        QTRY_VERIFY_WITH_TIMEOUT(a->settled(), 30000);
        // The ABORTED row expects the network text; the row whose document is said to exist but
        // cannot be found expects the synchronisation text.
        QCOMPARE(a->auth->lastError().value_or(QString()), lastError);
        QVERIFY(!a->auth->profile());
        QCOMPARE(m_dbRelay.count("/users/", "GET"), reads);
        QCOMPARE(m_dbRelay.count("/users/", "PATCH"), 1);
        // No document exists afterwards.
        QVERIFY(!ownerRead(acc.uid));
    }

    void premiumRules_data()
    {
        QTest::addColumn<QJsonObject>("fields");
        QTest::addColumn<bool>("access");
        // The end date is shown as day.month.year without leading zeros.
        QTest::addColumn<QString>("until"); // premiumUntilFormatted, empty: absent
        // The same time that init gives the clock.
        const QDateTime now(QDate(2026, 3, 1), QTime(12, 0));
        QTest::newRow("premium without end") << QJsonObject{{"isPremium", fs::booleanValue(true)}} << true << "";
        // An end one day after the clock gives access even with isPremium false, and an end one
        // day before does not.
        QTest::newRow("not premium, period ends tomorrow")
            << QJsonObject{{"isPremium", fs::booleanValue(false)}, {"premiumUntil", fs::timestampValue(now.addDays(1))}}
            << true << "2.3.2026";
        QTest::newRow("not premium, period ended yesterday")
            << QJsonObject{{"isPremium", fs::booleanValue(false)}, {"premiumUntil", fs::timestampValue(now.addDays(-1))}}
            << false << "28.2.2026";
        QTest::newRow("premium until 5 March 2026")
            << QJsonObject{{"isPremium", fs::booleanValue(true)},
                           {"premiumUntil", fs::timestampValue(QDateTime(QDate(2026, 3, 5), QTime(0, 30)))}}
            << true << "5.3.2026";
        // Four referrals give no access and five do. An isPremium stored as text does not count as
        // true.
        QTest::newRow("4 referrals") << QJsonObject{{"isPremium", fs::booleanValue(false)}, {"referralCount", fs::integerValue(4)}}
                                     << false << "";
        QTest::newRow("5 referrals") << QJsonObject{{"isPremium", fs::booleanValue(false)}, {"referralCount", fs::integerValue(5)}}
                                     << true << "";
        QTest::newRow("isPremium stored as a text") << QJsonObject{{"isPremium", fs::stringValue("true")}} << false << "";
    }

    void premiumRules()
    {
        QFETCH(QJsonObject, fields);
        QFETCH(bool, access);
        QFETCH(QString, until);
        const RestAccount acc = signUpRest();
        // Each document also gets a referral code next to the row's fields.
        fields.insert("referralCode", fs::stringValue("RULES001"));
        QVERIFY(ownerWrite(acc.uid, fields));
        auto a = app(storedSession(acc));
        QTRY_VERIFY_WITH_TIMEOUT(a->settled(), 30000);
        QVERIFY(a->auth->profile());
        QCOMPARE(a->auth->hasPremiumAccess(), access);
        QCOMPARE(a->auth->premiumUntilFormatted().value_or(QString()), until);
    }

    void endedPremiumIsSwitchedOff()
    {
        const RestAccount acc = signUpRest();
        // The premium period ends 30 s after the clock.
        QVERIFY(ownerWrite(acc.uid, {{"referralCode", fs::stringValue("ENDED001")},
                                     {"isPremium", fs::booleanValue(true)},
                                     {"premiumUntil", fs::timestampValue(m_now.addSecs(30))},
                                     {"referralCount", fs::integerValue(10)}}));
        auto a = app(storedSession(acc));
        QTRY_VERIFY_WITH_TIMEOUT(a->settled(), 30000);
        QVERIFY(a->auth->profile());
        QVERIFY(a->auth->hasPremiumAccess());
        // While premium is current, start-up writes nothing.
        QCOMPARE(m_dbRelay.count("/users/", "PATCH"), 0);

        // A minute after the end: no access, referrals or not, until the next synchronisation.
        m_now = m_now.addSecs(90);
        // Access is computed from the clock at each call, so it ends without any request.
        QVERIFY(!a->auth->hasPremiumAccess());
        // The reload writes isPremium false once and keeps premiumUntil. Ten referrals, more than
        // the five needed, then give access again.
        wait(a->auth->reloadUser());
        QCOMPARE(a->auth->profile()->value("isPremium"), QVariant(false));
        QVERIFY(a->auth->hasPremiumAccess()); // through the 10 referrals
        const auto doc = ownerRead(acc.uid);
        QCOMPARE(doc->value("isPremium"), QJsonValue(fs::booleanValue(false)));
        QVERIFY(doc->contains("premiumUntil")); // the end date stays
        QCOMPARE(doc->value("referralCount"), QJsonValue(fs::integerValue(10)));
        QCOMPARE(m_dbRelay.count("/users/", "PATCH"), 1);

        // The backend removes the end date: the profile keeps the one it had.
        QVERIFY(ownerWrite(acc.uid, {{"referralCode", fs::stringValue("ENDED001")}, {"isPremium", fs::booleanValue(false)}}));
        wait(a->auth->reloadUser());
        // Worked example: the end was the old clock plus 30 s, and the clock is now the old one
        // plus 90 s, so the kept end reads as now minus 60 s.
        QCOMPARE(a->auth->premiumUntil(), std::optional<QDateTime>(m_now.addSecs(-60)));
        QCOMPARE(a->auth->referralCount(), 10);
    }

    void missingIsPremiumIsRepairedOnce()
    {
        const RestAccount acc = signUpRest();
        // The document has no isPremium field.
        QVERIFY(ownerWrite(acc.uid, {{"referralCode", fs::stringValue("REPAIR01")}, {"referralCount", fs::integerValue(1)}}));
        auto a = app(storedSession(acc));
        QTRY_VERIFY_WITH_TIMEOUT(a->settled(), 30000);
        QVERIFY(a->auth->profile());
        QCOMPARE(a->auth->profile()->value("isPremium"), QVariant(false));
        QCOMPARE(ownerRead(acc.uid)->value("isPremium"), QJsonValue(fs::booleanValue(false)));
        QCOMPARE(ownerRead(acc.uid)->value("referralCode"), QJsonValue(fs::stringValue("REPAIR01")));
        // One repair write sets isPremium false and keeps referralCode. The reload below reads the
        // repaired document and writes nothing, which leaves two reads and one write.
        QCOMPARE(m_dbRelay.count("/users/", "PATCH"), 1);
        wait(a->auth->reloadUser());
        QCOMPARE(m_dbRelay.count("/users/", "PATCH"), 1);
        QCOMPARE(m_dbRelay.count("/users/", "GET"), 2);
    }

    void storedSessionIsLoadedAndRefreshed()
    {
        const RestAccount acc = signUpRest();
        auto a = app(storedSession(acc));
        QTRY_VERIFY_WITH_TIMEOUT(a->settled(), 30000);
        QVERIFY(a->auth->profile());
        QCOMPARE(a->auth->uid(), std::optional<QString>(acc.uid));
        QCOMPARE(a->auth->email(), std::optional<QString>(acc.email));
        // Signed in through the stored session only, with no accounts-client user.
        QVERIFY(!a->auth->currentUser());
        // Without force, the stored ID token is returned as it is and no refresh request is sent.
        QCOMPARE(wait(a->auth->getSafeIdTokenForService()), std::optional<QString>(acc.idToken));
        QCOMPARE(m_authRelay.count("securetoken"), 0);

        // A forced refresh sends one token request. The stored session then holds the new token
        // and keeps every other field.
        const auto fresh = wait(a->auth->getSafeIdTokenForService(true));
        QVERIFY(fresh);
        QCOMPARE(m_authRelay.count("/securetoken.googleapis.com/v1/token", "POST"), 1);
        const QJsonObject stored = a->storedSession();
        QCOMPARE(stored.value("idToken").toString(), *fresh);
        QVERIFY(!stored.value("refreshToken").toString().isEmpty());
        QCOMPARE(stored.value("localId").toString(), acc.uid);
        QCOMPARE(stored.value("email").toString(), acc.email);
        QCOMPARE(stored.value("displayName").toString(), QStringLiteral("Ann"));
        QCOMPARE(stored.value("panel").toObject(), (QJsonObject{{"server", 2}}));
        QVERIFY(Log::lines().contains(QStringLiteral("AuthService: Token refreshed successfully")));
        // The refreshed token is good for the database.
        wait(a->auth->reloadUser());
        QVERIFY(!a->auth->lastError());

        // A refresh token the service refuses: absent, and the stored session stays as it was.
        const auto refused = storedSession(acc, QStringLiteral("not-a-refresh-token"));
        // Started while the first app still runs; both share the emulators but have separate
        // stores.
        auto b = app(refused);
        QTRY_VERIFY_WITH_TIMEOUT(b->settled(), 30000);
        QVERIFY(b->auth->profile());
        // The forced refresh fails and yields no token.
        QCOMPARE(wait(b->auth->getSafeIdTokenForService(true)), std::optional<QString>());
        QCOMPARE(b->store.values.value(kSessionKey), refused.value(kSessionKey));
        QVERIFY(Log::lines().contains(QStringLiteral("AuthService: Token refresh failed")));
    }

    void profileReadFaults_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<bool>("badRefreshToken");
        QTest::addColumn<QString>("lastError");   // after start-up; empty: none
        QTest::addColumn<bool>("signedOut");
        QTest::addColumn<int>("reads");           // profile reads that reached the relay
        QTest::addColumn<int>("refreshes");
        QTest::addColumn<QString>("afterReload"); // "-": not checked
        // Fault texts: "401x1" answers the first read with 401 once, and a bare "403" keeps
        // answering. "refused" and "connect-timeout" point the database origin elsewhere, and
        // "hang" holds the read unanswered.
        QTest::newRow("401: one refresh, one repeat") << "401x1" << false << "" << false << 2 << 1 << "";
        // With a refused refresh token, one 403 read leads to one failed refresh and then to
        // sign-out.
        QTest::newRow("403 and the refresh refused: signed out") << "403" << true << "" << true << 1 << 1 << "-";
        // With two 401s, the read after the one refresh is refused again and synchronisation
        // fails.
        QTest::newRow("refused again after the refresh") << "401x2" << false << kSyncFailedText << false << 2 << 1 << "-";
        QTest::newRow("status 500") << "500" << false << kSyncFailedText << false << 1 << 0 << kSyncFailedText;
        // Zero reads, because the request never reaches the relay.
        QTest::newRow("connection refused") << "refused" << false << kNetworkText << false << 0 << 0
                                            << "NETWORK_ERROR_NEED_VPN";
        QTest::newRow("connection time-out") << "connect-timeout" << false << kNetworkText << false << 0 << 0 << "-";
        QTest::newRow("receive time-out") << "hang" << false << kNetworkText << false << 1 << 0 << "-";
    }

    void profileReadFaults()
    {
        QFETCH(QString, fault);
        QFETCH(bool, badRefreshToken);
        QFETCH(QString, lastError);
        QFETCH(bool, signedOut);
        QFETCH(int, reads);
        QFETCH(int, refreshes);
        QFETCH(QString, afterReload);
        const RestAccount acc = signUpRest();
        QVERIFY(ownerWrite(acc.uid, {{"referralCode", fs::stringValue("FAULTS01")}, {"isPremium", fs::booleanValue(false)}}));

        AppConfig c = config();
        // Its port becomes the database origin only in the connect-timeout row.
        StalledListener stalled;
        FaultRelay::Fault f;
        f.pathContains = QStringLiteral("/users/");
        f.method = "GET";
        f.action = FaultRelay::Action::Respond;
        // -1 applies the fault to every matching read unless the row sets a count.
        f.times = -1;
        const QByteArray refusal = R"({"error":{"code":401,"message":"Unauthenticated","status":"UNAUTHENTICATED"}})";
        if (fault.startsWith("40")) {
            // For "401x2", the first three characters give status 401 and the text after 'x' gives
            // a count of 2.
            f.status = fault.left(3).toInt();
            f.body = refusal;
            if (fault.contains('x'))
                f.times = fault.section('x', 1).toInt();
        } else if (fault == QLatin1String("500")) {
            f.status = 500;
            f.body = R"({"error":{"code":500,"message":"internal","status":"INTERNAL"}})";
        } else if (fault == QLatin1String("hang")) {
            f.action = FaultRelay::Action::Hang;
        } else if (fault == QLatin1String("refused")) {
            c.firestoreOrigin = QStringLiteral("http://127.0.0.1:%1").arg(freeLoopbackPort());
        } else if (fault == QLatin1String("connect-timeout")) {
            QVERIFY(stalled.start());
            c.firestoreOrigin = QStringLiteral("http://127.0.0.1:%1").arg(stalled.port());
        }
        // The relay fault only matters while requests still go through the relay. The refused and
        // connect-timeout origins bypass it.
        if (c.firestoreOrigin == config().firestoreOrigin)
            m_dbRelay.addFault(f);

        const auto stored = storedSession(acc, badRefreshToken ? QStringLiteral("not-a-refresh-token") : QString());
        auto a = app(stored, c);
        // The time-out rows need longer, hence 40 s.
        QTRY_VERIFY_WITH_TIMEOUT(a->settled(), 40000);
        QCOMPARE(a->auth->lastError().value_or(QString()), lastError);
        QCOMPARE(m_dbRelay.count("/users/", "GET"), reads);
        QCOMPARE(m_authRelay.count("/securetoken.googleapis.com/v1/token"), refreshes);
        if (signedOut) {
            QVERIFY(!a->auth->uid());
            QVERIFY(!a->auth->manualSession());
            QVERIFY(!a->auth->profile());
            QVERIFY(!a->store.values.contains(kSessionKey));
            QVERIFY(Log::lines().contains(QStringLiteral("AuthService: Refresh failed, clearing session.")));
            return;
        }
        QCOMPARE(a->auth->uid(), std::optional<QString>(acc.uid));
        QVERIFY(a->store.values.contains(kSessionKey));
        // Only a clean start-up has a profile to check.
        if (lastError.isEmpty())
            QCOMPARE(a->auth->profile()->value("referralCode").toString(), QStringLiteral("FAULTS01"));
        // "-" skips the reload. Otherwise the error after a reload must match the row; for a
        // refused connection that text lacks the "Exception: " prefix start-up gave.
        if (afterReload != QLatin1String("-")) {
            wait(a->auth->reloadUser());
            QCOMPARE(a->auth->lastError().value_or(QString()), afterReload);
        }
    }

    // Each row names an action that fails at the emulator and gives the translations expected for
    // its failure.
    void translatedEmulatorErrors_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<bool>("privacy");
        QTest::addColumn<QString>("russian");
        QTest::addColumn<QString>("english");
        QTest::newRow("wrong password") << "wrongPassword" << false << "Неверный пароль" << "Wrong password";
        QTest::newRow("wrong password, improved e-mail privacy") << "wrongPassword" << true << "Неверный пароль"
                                                                 << "Wrong password";
        QTest::newRow("unknown e-mail") << "unknownEmail" << false << "Аккаунт не найден" << "Account not found";
        QTest::newRow("existing e-mail") << "existingEmail" << false << "Email уже зарегистрирован"
                                         << "Email already registered";
        QTest::newRow("weak password") << "weakPassword" << false << "The password must be 6 characters long or more."
                                       << "The password must be 6 characters long or more.";
        QTest::newRow("malformed e-mail") << "badEmail" << false << "Неверный формат email" << "Invalid email format";
        QTest::newRow("password reset for an unknown e-mail") << "resetUnknown" << false << "Аккаунт не найден"
                                                              << "Account not found";
        QTest::newRow("accounts service unreachable")
            << "unreachable" << false
            << "Нет подключения к серверу. Включите VPN или проверьте интернет и попробуйте снова."
            << "Cannot connect to server. Enable VPN or check internet and try again.";
    }

    void translatedEmulatorErrors()
    {
        QFETCH(QString, action);
        QFETCH(bool, privacy);
        QFETCH(QString, russian);
        QFETCH(QString, english);
        // The wrong-password row runs with and without improved e-mail privacy and must translate
        // the same either way.
        m_auth.setImprovedEmailPrivacy(privacy);
        AppConfig c = config();
        // A free port makes the accounts service unreachable for this row.
        if (action == QLatin1String("unreachable"))
            c.accountsOrigin = QStringLiteral("http://127.0.0.1:%1").arg(freeLoopbackPort());
        auto a = app({}, c);
        QTRY_VERIFY_WITH_TIMEOUT(a->settled(), 30000);
        std::exception_ptr failure;
        if (action == QLatin1String("wrongPassword"))
            failure = failureOf(a->auth->signInWithEmail(m_existing.email, QStringLiteral("not-the-password")));
        else if (action == QLatin1String("unknownEmail"))
            failure = failureOf(a->auth->signInWithEmail(QStringLiteral("nobody@example.com"), kPassword));
        else if (action == QLatin1String("existingEmail"))
            failure = failureOf(a->auth->signUpWithEmail(m_existing.email, kPassword));
        else if (action == QLatin1String("weakPassword"))
            failure = failureOf(a->auth->signUpWithEmail(freshEmail(), QStringLiteral("123")));
        else if (action == QLatin1String("badEmail"))
            failure = failureOf(a->auth->signInWithEmail(QStringLiteral("not-an-address"), kPassword));
        else if (action == QLatin1String("unreachable"))
            failure = failureOf(a->auth->signInWithEmail(m_existing.email, kPassword));
        else {
            // resetPassword yields no AccountUser, so failureOf cannot take it and the failure is
            // caught here. The address arrives with blanks around it.
            try {
                wait(a->auth->resetPassword(QStringLiteral(" nobody@example.com ")));
            } catch (...) {
                failure = std::current_exception();
            }
        }
        QVERIFY(failure);
        QCOMPARE(translated(failure, true), russian);
        QCOMPARE(translated(failure, false), english);
        // No failed action leaves anyone signed in.
        QVERIFY(!a->auth->uid());
    }

    void failedVerificationMailFailsSignUp()
    {
        // Every verification-mail request is answered with 400 and a throttling message.
        m_authRelay.respond(QStringLiteral("accounts:sendOobCode"), 400,
                            R"({"error":{"code":400,"message":"TOO_MANY_ATTEMPTS_TRY_LATER"}})");
        auto a = app();
        QTRY_VERIFY_WITH_TIMEOUT(a->settled(), 30000);
        const auto failure = failureOf(a->auth->signUpWithEmail(freshEmail(), kPassword));
        QVERIFY(failure);
        QCOMPARE(translated(failure, true), QStringLiteral("Слишком много попыток. Попробуйте позже"));
        // The sign-up fails even though the account itself was made.
        QVERIFY(a->accounts->currentUser()); // the account was made all the same
        QTRY_VERIFY_WITH_TIMEOUT(a->settled(), 30000);
    }

    void tokenTries_data()
    {
        QTest::addColumn<int>("failures");
        QTest::addColumn<bool>("token");
        QTest::addColumn<int>("logLines");
        QTest::addColumn<int>("minWaitMs");
        // Waits of 1 s and 2 s, on timers that may fire up to 5 % early.
        QTest::newRow("first try fails") << 1 << true << 1 << 950;
        QTest::newRow("every try fails") << 3 << false << 3 << 2850;
    }

    void tokenTries()
    {
        QFETCH(int, failures);
        QFETCH(bool, token);
        QFETCH(int, logLines);
        QFETCH(int, minWaitMs);
        auto a = app();
        wait(a->auth->signUpWithEmail(freshEmail(), kPassword));
        QTRY_VERIFY_WITH_TIMEOUT(a->settled(), 30000);
        QVERIFY(a->auth->profile());
        // Two hours on, the cached token is stale: even the first try goes to the service.
        a->accounts->setClock([] { return QDateTime::currentDateTimeUtc().addSecs(2 * 3600); });
        m_authRelay.clearRequests();
        // The token endpoint answers 503 only for the first `failures` requests.
        m_authRelay.respond(QStringLiteral("/securetoken.googleapis.com/"), 503,
                            R"({"error":{"code":503,"message":"UNAVAILABLE","status":"UNAVAILABLE"}})", failures);
        Log::clear();
        QElapsedTimer timer;
        timer.start();
        const auto got = wait(a->auth->getSafeIdTokenForService(false));
        QCOMPARE(got.has_value(), token);
        QVERIFY(timer.elapsed() >= minWaitMs);
        // A success costs one request more than the failures. Three failures use up the tries with
        // no success.
        QCOMPARE(m_authRelay.count("/securetoken.googleapis.com/"), token ? failures + 1 : failures);
        QStringList tries;
        for (const QString &l : Log::lines()) {
            if (l.startsWith(QStringLiteral("AuthService: getIdToken retry")))
                tries << l;
        }
        QStringList expected;
        // Expects one numbered log line per failed try, in order.
        for (int n = 1; n <= logLines; ++n)
            expected << QStringLiteral("AuthService: getIdToken retry %1 failed").arg(n);
        QCOMPARE(tries, expected);
    }

    void deleteAccountRemovesDocumentThenAccount()
    {
        auto a = app();
        const QString email = freshEmail();
        const AccountUser u = wait(a->auth->signUpWithEmail(email, kPassword));
        QTRY_VERIFY_WITH_TIMEOUT(a->settled(), 30000);
        QVERIFY(a->auth->profile());
        QVERIFY(ownerRead(u.uid));
        QSignalSpy changed(a->auth.get(), &AuthService::changed);
        // Afterwards the user document is gone and the account no longer exists.
        wait(a->auth->deleteAccount());
        QVERIFY(changed.count() >= 1);
        QVERIFY(!ownerRead(u.uid));
        QVERIFY(!a->auth->uid());
        const auto failure = failureOf(a->auth->signInWithEmail(email, kPassword));
        QVERIFY(failure);
        QCOMPARE(translated(failure, false), QStringLiteral("Account not found"));
    }
};

QTEST_GUILESS_MAIN(TestAuthService)
#include "test_auth_service.moc"

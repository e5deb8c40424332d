/*
 * Runs the test backend and the app harness. `AccountBackend` starts the Firestore emulator with
 * the project's rules, the Auth emulator, a `FaultRelay` in front of each and the functions peer.
 * Its config routes apps through the two relays. The owner helpers instead use `db`'s own
 * documents URL with the owner token, so their requests never appear in `dbRelay`'s records.
 * `TestApp` builds one app's clients in dependency order, waits for remote configuration, then
 * creates `AuthService`. It then points `ForwardedTokens` at that service, since `dio` was built
 * before the service existed.
 */
#include "account_services/account_fixture.h"

#include "backend/firestore_values.h"
#include "support/wait.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>
#include <QUrlQuery>

namespace kivo::test {

namespace {

QList<QPair<QByteArray, QByteArray>> ownerAuth()
{
    // Every owner request carries this header, which is what lets it pass all rules.
    return {{"Authorization", "Bearer " + FirestoreEmulator::ownerToken().toUtf8()}};
}

} // namespace

bool AccountBackend::start(QString *error)
{
    if (!db.start(peersDir() + QStringLiteral("/firestore.rules"), error))
        return false;
    if (!auth.start(error))
        return false;
    // The relays need the emulators' ports, so they can start only after both emulators are up.
    if (!dbRelay.start(db.port()) || !authRelay.start(auth.port()) || !functions.start()) {
        *error = QStringLiteral("a local peer did not start");
        return false;
    }
    // The functions peer then takes any bearer token, including the emulator-issued ones.
    functions.acceptAnyToken(true);
    return true;
}

AppConfig AccountBackend::config() const
{
    return emulatorConfig(authRelay.origin(), dbRelay.origin(), functions.baseUrl());
}

TestAccount AccountBackend::signUp()
{
    TestAccount account;
    // The test's name too: the tests of this area share the Auth emulator.
    account.email = QStringLiteral("%1-%2@example.com").arg(QCoreApplication::applicationName()).arg(++m_serial);
    const QJsonObject body{{"email", account.email}, {"password", kAccountPassword}, {"returnSecureToken", true}};
    const SyncAnswer a = httpSync("POST",
                                  QUrl(auth.accountsOrigin() + QStringLiteral("/v1/accounts:signUp?key=") +
                                       QString::fromLatin1(kEmulatorApiKey)),
                                  QJsonDocument(body).toJson());
    // A failed sign-up leaves no `localId`, so the uid comes back empty rather than as an error.
    account.uid = a.json().toObject().value("localId").toString();
    return account;
}

void AccountBackend::makeAdmin(const QString &uid)
{
    // The `admins/<uid>` document is what the rules check. The remote configuration below is what
    // the app checks.
    ownerWrite(QStringLiteral("admins/") + uid, {{"since", fs::timestampValue(fs::now())}});
    m_admins << uid;
    QJsonArray admins;
    for (const QString &a : std::as_const(m_admins))
        admins << a;
    // The list sent holds every uid made admin so far in this backend, not just this one.
    QJsonObject config{{"free_limit_gb", 10}, {"is_maintenance", false}, {"admins", admins}};
    functions.setPublicConfig(config);
}

QString AccountBackend::documentsUrl() const
{
    return db.documentsUrl();
}

std::optional<QJsonObject> AccountBackend::ownerGet(const QString &path) const
{
    const SyncAnswer a = httpSync("GET", QUrl(documentsUrl() + path), {}, ownerAuth());
    // Any status other than 200, not-found included, gives `nullopt`.
    if (a.status != 200)
        return std::nullopt;
    return a.json().toObject();
}

QList<QJsonObject> AccountBackend::ownerList(const QString &collection, const QString &orderBy) const
{
    QUrl url(documentsUrl() + collection);
    if (!orderBy.isEmpty())
        url.setQuery(QStringLiteral("orderBy=") + QString::fromLatin1(QUrl::toPercentEncoding(orderBy)));
    const SyncAnswer a = httpSync("GET", url, {}, ownerAuth());
    QList<QJsonObject> docs;
    for (const QJsonValue &d : a.json().toObject().value("documents").toArray())
        docs << d.toObject();
    return docs;
}

bool AccountBackend::ownerWrite(const QString &path, const QJsonObject &fields) const
{
    // A PATCH without an update mask replaces the document's whole field set, or creates the
    // document.
    return httpSync("PATCH", QUrl(documentsUrl() + path), QJsonDocument(fs::fieldsBody(fields)).toJson(), ownerAuth())
               .status == 200;
}

bool AccountBackend::ownerUpdate(const QString &path, const QJsonObject &fields) const
{
    QUrlQuery mask;
    // One `updateMask.fieldPaths` per key. With `{"email": ...}` only `email` changes, and every
    // other field stays.
    for (const QString &name : fields.keys())
        mask.addQueryItem(QStringLiteral("updateMask.fieldPaths"), name);
    QUrl url(documentsUrl() + path);
    url.setQuery(mask);
    return httpSync("PATCH", url, QJsonDocument(fs::fieldsBody(fields)).toJson(), ownerAuth()).status == 200;
}

bool AccountBackend::ownerDelete(const QString &path) const
{
    return httpSync("DELETE", QUrl(documentsUrl() + path), {}, ownerAuth()).status == 200;
}

bool AccountBackend::ownerCreate(const QString &collection, const QJsonObject &fields) const
{
    // POSTing to the collection lets the database choose the document id.
    return httpSync("POST", QUrl(documentsUrl() + collection), QJsonDocument(fs::fieldsBody(fields)).toJson(),
                    ownerAuth())
               .status == 200;
}

QCoro::Task<std::optional<QString>> ForwardedTokens::getSafeIdTokenForService(bool forceRefresh)
{
    // `auth` stays null until `TestApp` has made its `AuthService`. Any request before that gets
    // no token.
    if (!auth)
        co_return std::nullopt;
    co_return co_await auth->getSafeIdTokenForService(forceRefresh);
}

TestApp::TestApp(const AppConfig &config, const QString &machineIdFile)
    : device(machineIdFile), accounts(config, &store), database(config, &accounts), dio(config, &tokens),
      remoteConfig(&dio)
{
    // Remote configuration must be ready before the account service is built on it.
    wait(remoteConfig.init());
    auth = std::make_unique<AuthService>(config, &accounts, &database, &store, &remoteConfig, &device);
    // `dio` holds `&tokens` from construction, so only from here on do its requests carry this
    // app's tokens.
    tokens.auth = auth.get();
    // Waits up to 20 s for start-up and its background work. A timeout is not reported here.
    QTest::qWaitFor([this] { return auth->isInitialized() && auth->backgroundTasks() == 0; }, 20000);
}

TestApp::~TestApp()
{
    // Whatever still runs resumes into the account service: let it end first.
    QTest::qWaitFor([this] { return auth->backgroundTasks() == 0; }, 40000);
    remoteConfig.dispose();
}

bool TestApp::signIn(const TestAccount &account)
{
    wait(auth->signInWithEmail(account.email, kAccountPassword));
    // False if the uid, initialisation, idle background tasks and a loaded profile are not all
    // reached within 20 s.
    return QTest::qWaitFor(
        [&] {
            return auth->uid() == account.uid && auth->isInitialized() && auth->backgroundTasks() == 0 &&
                   auth->profile().has_value();
        },
        20000);
}

QString writeMachineId(const QTemporaryDir &dir, const QString &name, const QByteArray &machineId)
{
    const QString path = dir.filePath(name);
    QFile f(path);
    if (f.open(QIODevice::WriteOnly))
        f.write(machineId + '\n');
    return path;
}

} // namespace kivo::test

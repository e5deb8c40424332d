#include "services/auth_service.h"

#include "backend/document_database.h"
#include "backend/firestore_rest.h"
#include "backend/firestore_values.h"
#include "backend/http_client.h"
#include "core/async.h"
#include "core/failures.h"
#include "core/log.h"
#include "platform/device_info.h"
#include "platform/settings_store.h"
#include "services/remote_config_service.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QUuid>

#include <array>
#include <type_traits>
#include <utility>

using namespace std::chrono_literals;

namespace kivo {

const QString AuthService::kNetworkError = QStringLiteral("NETWORK_ERROR_NEED_VPN");
const QString AuthService::kSyncFailed = QStringLiteral("Синхронизация не удалась. Проверьте интернет.");

namespace {

const QString kSessionKey = QString::fromLatin1(AuthService::kManualSessionKey);

QString textOf(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception &e) {
        return errorText(e);
    } catch (...) {
        return QStringLiteral("Unknown failure");
    }
}

bool isNetworkFailure(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception &e) {
        return AuthService::isNetworkError(e);
    } catch (...) {
        return false;
    }
}

QString kindName(HttpFailure::Kind kind)
{
    switch (kind) {
    case HttpFailure::Kind::ConnectionTimeout: return QStringLiteral("connection timeout");
    case HttpFailure::Kind::SendTimeout: return QStringLiteral("send timeout");
    case HttpFailure::Kind::ReceiveTimeout: return QStringLiteral("receive timeout");
    case HttpFailure::Kind::ConnectionError: return QStringLiteral("connection error");
    case HttpFailure::Kind::BadResponse: return QStringLiteral("bad response");
    case HttpFailure::Kind::Cancelled: return QStringLiteral("cancelled");
    }
    return QStringLiteral("unknown");
}

// A creation refused because the document is there already (written by the backend
// between our read and our write). Only ALREADY_EXISTS says so: a 409 can also be
// ABORTED (contention), which says nothing about the document.
bool documentExists(const HttpFailure &f)
{
    const QString status =
        QJsonDocument::fromJson(f.body()).object().value(QStringLiteral("error")).toObject().value(QStringLiteral("status")).toString();
    return status == QLatin1String("ALREADY_EXISTS");
}

// Counts one background task for as long as its coroutine frame lives.
class BackgroundScope {
public:
    explicit BackgroundScope(int &count) : m_count(count) { ++m_count; }
    ~BackgroundScope() { --m_count; }
    BackgroundScope(const BackgroundScope &) = delete;
    BackgroundScope &operator=(const BackgroundScope &) = delete;

private:
    int &m_count;
};

// A failure of the accounts client as the sign-in screen meets it: network-type
// failures become kNetworkError, everything else passes unchanged.
[[noreturn]] void rethrowMapped(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const HttpFailure &) {
        throw AppException(AuthService::kNetworkError);
    } catch (const AuthFailure &f) {
        if (f.code() == QLatin1String("network-request-failed") || f.code() == QLatin1String("internal-error"))
            throw AppException(AuthService::kNetworkError);
        throw;
    }
}

template <typename T>
QCoro::Task<T> networkMapped(QCoro::Task<T> task)
{
    std::exception_ptr failure;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            co_return;
        } else {
            co_return co_await std::move(task);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    rethrowMapped(failure);
}

QVariant textOrNull(const std::optional<QString> &s)
{
    return s ? QVariant(*s) : QVariant();
}

struct Translation {
    std::array<const char *, 2> markers;
    const char *russian;
    const char *english;
};

// The second marker of the first row is a fixed text of our own choosing (a capital
// letter, a blank, a given name) that no service error carries.
const Translation kTranslations[] = {
    {{"invalid-email", "Е Алексей"}, "Неверный формат email", "Invalid email format"},
    {{"user-not-found", "user_not_found"}, "Аккаунт не найден", "Account not found"},
    {{"wrong-password", "invalid-credential"}, "Неверный пароль", "Wrong password"},
    {{"email-already-in-use", "email_already_in_use"}, "Email уже зарегистрирован", "Email already registered"},
    {{"too-many-requests", "too_many_requests"}, "Слишком много попыток. Попробуйте позже",
     "Too many attempts. Try again later"},
    {{"invalid-verification-code", "invalid_verification_code"}, "Ошибка верификации. Попробуйте снова",
     "Verification error. Try again"},
};

const char *const kNetworkMarkers[] = {"socket", "network", "connection", "timeout", "unreachable",
                                       "host", "failed host", "no address", "errno", "connection refused",
                                       "connection reset", "software caused", "internal error", "network_error"};

} // namespace

AuthService::AuthService(const AppConfig &config, AccountsClient *accounts, DocumentDatabase *database,
                         SettingsStore *store, RemoteConfigService *remoteConfig, const DeviceInfo *device,
                         Clock clock, QObject *parent)
    : QObject(parent), m_config(config), m_accounts(accounts), m_database(database), m_store(store),
      m_remoteConfig(remoteConfig), m_device(device), m_clock(std::move(clock))
{
    if (!m_config.apiKey.isEmpty())
        Log::registerSecret(m_config.apiKey);
    init();
}

AuthService::~AuthService()
{
    if (m_background > 0)
        Log::line(QStringLiteral("AuthService: destroyed while %1 background task(s) still run").arg(m_background));
}

void AuthService::init()
{
    connect(m_store, &SettingsStore::unsealed, this, &AuthService::sessionUnsealed);
    connect(m_accounts, &AccountsClient::authStateChanged, this, [this] {
        spawn(this, [this, user = m_accounts->currentUser()] { return onAuthStateChanged(user); },
              QStringLiteral("AuthService: authentication state"));
    });
    spawn(this, [this] { return startAccounts(); }, QStringLiteral("AuthService: restore"));
    spawn(this, [this] { return loadManualSession(); }, QStringLiteral("AuthService: stored session"));
}

void AuthService::sessionUnsealed()
{
    if (!m_sessionPending)
        return;
    m_sessionPending = false;
    // Signed in meanwhile: that user stands (as after a sign-in, no stored session in memory).
    if (m_currentUser) {
        m_sessionLoaded = true;
        notify();
        return;
    }
    spawn(this, [this] { return loadManualSession(); }, QStringLiteral("AuthService: stored session"));
}

QDateTime AuthService::now() const
{
    return m_clock ? m_clock() : QDateTime::currentDateTime();
}

QCoro::Task<> AuthService::startAccounts()
{
    co_await m_accounts->restore();
}

// ---- account ----------------------------------------------------------------------

std::optional<QString> AuthService::uid() const
{
    if (m_currentUser)
        return m_currentUser->uid;
    return sessionText(QStringLiteral("localId"));
}

std::optional<QString> AuthService::email() const
{
    if (m_currentUser)
        return m_currentUser->email;
    return sessionText(QStringLiteral("email"));
}

std::optional<QString> AuthService::sessionText(const QString &key) const
{
    if (!m_manualSession)
        return std::nullopt;
    const QJsonValue v = m_manualSession->value(key);
    return v.isString() ? std::optional<QString>(v.toString()) : std::nullopt;
}

void AuthService::endProfile()
{
    m_profile.reset();
    m_profileOwner = uid();
    ++m_profileEpoch;
}

void AuthService::profileFollowsUser()
{
    if (uid() != m_profileOwner)
        endProfile();
}

bool AuthService::isAdmin() const
{
    const auto u = uid();
    if (!u || !m_remoteConfig)
        return false;
    try {
        return m_remoteConfig->adminUids().contains(*u);
    } catch (const std::exception &) {
        // A malformed administrators' list names nobody; a getter must not throw into the UI.
        return false;
    }
}

QCoro::Task<AccountUser> AuthService::signInWithEmail(QString email, QString password)
{
    email = email.trimmed();
    password = password.trimmed();
    const AccountUser user = co_await networkMapped(m_accounts->signInWithEmailAndPassword(email, password));
    m_manualSession.reset();
    profileFollowsUser();
    m_isGuest = false;
    co_return user;
}

QCoro::Task<AccountUser> AuthService::signUpWithEmail(QString email, QString password)
{
    email = email.trimmed();
    password = password.trimmed();
    const AccountUser user = co_await networkMapped(m_accounts->createUserWithEmailAndPassword(email, password));
    m_manualSession.reset();
    profileFollowsUser();
    m_isGuest = false;
    // The account exists already; a failed mail still fails the call.
    co_await networkMapped(m_accounts->sendEmailVerification());
    co_return user;
}

QCoro::Task<> AuthService::resetPassword(QString email)
{
    co_await networkMapped(m_accounts->sendPasswordResetEmail(email.trimmed()));
}

QCoro::Task<> AuthService::signOut()
{
    co_await m_accounts->signOut();
    m_manualSession.reset();
    co_await m_store->remove(kSessionKey);
    m_isGuest = false;
    endProfile();
    notify();
}

QCoro::Task<> AuthService::deleteAccount()
{
    const auto u = uid();
    if (!u)
        co_return;
    const QStringList path{QStringLiteral("users"), *u};
    co_await m_database->remove(path);
    if (m_currentUser)
        co_await m_accounts->deleteUser();
    m_manualSession.reset();
    // Nothing of the deleted account's profile (its premium above all) may pass to whoever
    // signs in next.
    endProfile();
    co_await m_store->remove(kSessionKey);
    notify();
}

QCoro::Task<> AuthService::reloadUser()
{
    std::exception_ptr failure;
    try {
        if (!m_manualSession) {
            if (m_accounts->currentUser())
                co_await m_accounts->reload();
            m_currentUser = m_accounts->currentUser();
            profileFollowsUser();
        }
        co_await syncProfile();
        notify();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && isNetworkFailure(failure))
        m_lastError = kNetworkError;
}

void AuthService::skip()
{
    m_isGuest = true;
    notify();
}

QCoro::Task<> AuthService::onAuthStateChanged(std::optional<AccountUser> user)
{
    const BackgroundScope scope(m_background);
    m_isInitialized = false;
    m_lastError.reset();
    m_accountsRestored = true;
    if (user) {
        m_currentUser = std::move(user);
        m_manualSession.reset();
        profileFollowsUser();
        m_isGuest = false;
        std::exception_ptr failure;
        try {
            co_await syncProfile();
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure)
            m_lastError = textOf(failure);
    } else if (!m_manualSession) {
        m_currentUser.reset();
        profileFollowsUser();
    }
    m_isInitialized = true;
    notify();
}

bool AuthService::isNetworkError(const std::exception &error)
{
    if (dynamic_cast<const HttpFailure *>(&error))
        return true;
    const QString lower = errorText(error).toLower();
    for (const char *marker : kNetworkMarkers) {
        if (lower.contains(QString::fromUtf8(marker)))
            return true;
    }
    return false;
}

QString AuthService::translateError(const std::exception &error, bool russian)
{
    if (isNetworkError(error)) {
        return russian ? QStringLiteral("Нет подключения к серверу. Включите VPN или проверьте интернет и попробуйте снова.")
                       : QStringLiteral("Cannot connect to server. Enable VPN or check internet and try again.");
    }
    const QString text = errorText(error);
    for (const Translation &t : kTranslations) {
        for (const char *marker : t.markers) {
            if (text.contains(QString::fromUtf8(marker)))
                return QString::fromUtf8(russian ? t.russian : t.english);
        }
    }
    QString result = text;
    const qsizetype bracket = text.lastIndexOf(QLatin1Char(']'));
    if (bracket >= 0)
        result = text.mid(bracket + 1).trimmed();
    return result.size() > 100 ? result.left(100) : result;
}

// ---- ID tokens and the stored session -----------------------------------------------

QCoro::Task<std::optional<QString>> AuthService::getSafeIdTokenForService(bool forceRefresh)
{
    co_return co_await getSafeIdToken(forceRefresh);
}

QCoro::Task<std::optional<QString>> AuthService::getSafeIdToken(bool forceRefresh)
{
    if (m_manualSession) {
        if (forceRefresh)
            co_return co_await refreshManualToken();
        const QJsonValue token = m_manualSession->value(QStringLiteral("idToken"));
        if (token.isString() && !token.toString().isEmpty())
            co_return token.toString();
        co_return std::nullopt;
    }
    if (!m_currentUser)
        co_return std::nullopt;
    for (int n = 0; n < 3; ++n) {
        std::optional<QString> token;
        try {
            // Only the first try may take the cached token: a failure may mean it went stale.
            token = co_await m_accounts->getIdToken(forceRefresh || n >= 1);
        } catch (const std::exception &) {
        }
        if (token)
            co_return token;
        Log::line(QStringLiteral("AuthService: getIdToken retry %1 failed").arg(n + 1));
        if (n == 0)
            co_await sleepFor(this, 1s);
        else if (n == 1)
            co_await sleepFor(this, 2s);
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> AuthService::refreshManualToken()
{
    if (!m_manualSession)
        co_return std::nullopt;
    const QJsonValue refreshToken = m_manualSession->value(QStringLiteral("refreshToken"));
    if (!refreshToken.isString())
        co_return std::nullopt;
    const QJsonValue sessionUid = m_manualSession->value(QStringLiteral("localId"));

    const QUrl url = withQueryItem(QUrl(m_config.secureTokenOrigin + QStringLiteral("/v1/token")), QStringLiteral("key"),
                                   m_config.apiKey);
    const QList<QPair<QString, QString>> form{{QStringLiteral("grant_type"), QStringLiteral("refresh_token")},
                                              {QStringLiteral("refresh_token"), refreshToken.toString()}};
    auto client = makeHttpClient(HttpClients::backendNoSendTimeout(), this);
    std::optional<HttpResponse> answer;
    try {
        answer = co_await client->postForm(url, form);
    } catch (const std::exception &) {
    }
    if (!answer) {
        Log::line(QStringLiteral("AuthService: Token refresh failed"));
        co_return std::nullopt;
    }
    if (answer->status != 200)
        co_return std::nullopt;
    const QJsonObject a = answer->data.toObject();
    const QString idToken = a.value(QStringLiteral("id_token")).toString();
    const QString newRefreshToken = a.value(QStringLiteral("refresh_token")).toString();
    if (idToken.isEmpty() || newRefreshToken.isEmpty()) {
        Log::line(QStringLiteral("AuthService: Token refresh failed"));
        co_return std::nullopt;
    }
    Log::registerSecret(idToken);
    Log::registerSecret(newRefreshToken);
    // Signed out (or another session loaded) while the answer was on its way: writing it
    // now would bring the ended session back at the next start.
    if (!m_manualSession || m_manualSession->value(QStringLiteral("localId")) != sessionUid) {
        Log::line(QStringLiteral("AuthService: Token refresh dropped, the session has ended"));
        co_return std::nullopt;
    }
    m_manualSession->insert(QStringLiteral("idToken"), idToken);
    m_manualSession->insert(QStringLiteral("refreshToken"), newRefreshToken);
    bool stored = true;
    try {
        co_await m_store->write(kSessionKey,
                                QString::fromUtf8(QJsonDocument(*m_manualSession).toJson(QJsonDocument::Compact)));
    } catch (const std::exception &) {
        stored = false;
    }
    if (!stored) {
        Log::line(QStringLiteral("AuthService: Token refresh failed"));
        co_return std::nullopt;
    }
    Log::line(QStringLiteral("AuthService: Token refreshed successfully"));
    co_return idToken;
}

QCoro::Task<> AuthService::loadManualSession()
{
    const BackgroundScope scope(m_background);
    std::optional<QString> stored;
    std::exception_ptr failure;
    bool sealed = false;
    try {
        stored = co_await m_store->read(kSessionKey);
    } catch (const SettingsSealed &) {
        sealed = true;
    } catch (...) {
        failure = std::current_exception();
    }
    if (sealed) {
        // Unknown, not absent: loaded once the key can be had (sessionUnsealed); until
        // then the user is not known.
        m_sessionPending = true;
        m_isInitialized = true;
        notify();
        co_return;
    }
    m_sessionLoaded = true;
    if (failure) {
        m_lastError = textOf(failure);
        m_isInitialized = true;
        notify();
        co_return;
    }
    if (!stored) {
        m_isInitialized = true;
        notify();
        co_return;
    }
    QJsonParseError parse{};
    const QJsonDocument doc = QJsonDocument::fromJson(stored->toUtf8(), &parse);
    if (parse.error != QJsonParseError::NoError || !doc.isObject()) {
        const AppException bad(parse.error != QJsonParseError::NoError
                                   ? QStringLiteral("The stored session is not valid JSON: ") + parse.errorString()
                                   : QStringLiteral("The stored session is not a JSON object"));
        m_lastError = bad.text();
        // Left in place it would fail every start; without it the user simply signs in again.
        Log::line(QStringLiteral("AuthService: stored session is unusable and was removed: ") + bad.message());
        bool removed = true;
        try {
            co_await m_store->remove(kSessionKey);
        } catch (const std::exception &) {
            removed = false;
        }
        if (!removed)
            Log::line(QStringLiteral("AuthService: the unusable stored session could not be removed"));
        m_isInitialized = true;
        notify();
        co_return;
    }
    m_manualSession = doc.object();
    profileFollowsUser();
    for (const char *key : {"idToken", "refreshToken"}) {
        const QJsonValue v = m_manualSession->value(QLatin1String(key));
        if (v.isString())
            Log::registerSecret(v.toString());
    }
    try {
        co_await syncProfile();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        m_lastError = textOf(failure);
    m_isInitialized = true;
    notify();
}

// ---- profile -----------------------------------------------------------------------

QCoro::Task<> AuthService::syncProfile()
{
    if (!uid())
        co_return;
    // Ended by another user, or none, meanwhile: nothing of it is applied, and its
    // failure is not the new user's.
    const quint64 epoch = m_profileEpoch;
    std::exception_ptr failure;
    try {
        co_await syncProfileRest();
        if (epoch != m_profileEpoch)
            co_return;
        if (m_profile && m_profile->value(QStringLiteral("isPremium")).isNull()) {
            m_profile->insert(QStringLiteral("isPremium"), false);
            co_await updateProfileField();
        }
        co_await checkAndFixPremium();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && epoch != m_profileEpoch)
        co_return;
    if (failure) {
        const QString text = textOf(failure);
        Log::line(QStringLiteral("AuthService: SyncProfile error: ") + text);
        m_lastError = text;
        std::rethrow_exception(failure);
    }
    m_lastError.reset();
    notify();
}

void AuthService::applyDocument(const QJsonObject &json)
{
    const fs::Fields f(json);
    // Fields missing from the document keep what the profile had.
    QVariantMap next = m_profile.value_or(QVariantMap());
    auto key = [](const char *k) { return QString::fromLatin1(k); };
    if (f.has(key("referralCode")))
        next.insert(key("referralCode"), textOrNull(f.string(key("referralCode"))));
    if (f.has(key("referredBy")))
        next.insert(key("referredBy"), textOrNull(f.string(key("referredBy"))));
    if (f.has(key("referralCount")))
        next.insert(key("referralCount"), f.integer(key("referralCount")).value_or(0));
    if (f.has(key("deviceId")))
        next.insert(key("deviceId"), textOrNull(f.string(key("deviceId"))));
    if (f.has(key("createdAt")))
        next.insert(key("createdAt"), textOrNull(f.timestampText(key("createdAt"))));
    if (const auto until = f.timestamp(key("premiumUntil")))
        next.insert(key("premiumUntil"), until->toLocalTime());
    if (f.has(key("isPremium")))
        next.insert(key("isPremium"), f.boolean(key("isPremium")).value_or(false));
    m_profile = std::move(next);
}

QCoro::Task<> AuthService::readProfileOnce(QString uid)
{
    const quint64 epoch = m_profileEpoch;
    const std::optional<QString> token = co_await getSafeIdToken(false);
    if (!token)
        throw AppException(QStringLiteral("Could not get ID Token for REST API"));
    auto client = makeHttpClient(HttpClients::backendNoSendTimeout(), this);
    // No cache-busting query parameter: the database refuses parameters it does not
    // know, and the no-cache headers already keep caches out of the way.
    const QStringList path{QStringLiteral("users"), uid};
    const std::optional<fs::Document> doc = co_await m_database->rest().get(*client, path, *token, true);
    if (epoch != m_profileEpoch) {
        Log::line(QStringLiteral("AuthService: REST Sync answer dropped, the user changed meanwhile"));
        co_return;
    }
    if (doc) {
        applyDocument(doc->fields().raw());
        Log::line(QStringLiteral("AuthService: REST Sync successful"));
    }
}

QCoro::Task<> AuthService::syncProfileRest()
{
    bool repeated = false;
    bool createTried = false;
    for (;;) {
        const auto u = uid();
        if (!u)
            co_return;
        std::optional<HttpFailure> http;
        std::exception_ptr other;
        const quint64 epoch = m_profileEpoch;
        try {
            co_await readProfileOnce(*u);
            co_return;
        } catch (const HttpFailure &f) {
            http = f;
        } catch (...) {
            other = std::current_exception();
        }
        // Refused or missing for a user who is gone: neither a sign-out nor a creation is
        // the new user's.
        if (epoch != m_profileEpoch)
            co_return;
        if (http) {
            const int status = http->status();
            if (http->hasResponse() && status == 404) {
                if (createTried) {
                    // Said to exist, then not found: there is no profile to go on with.
                    Log::line(QStringLiteral("AuthService: REST Sync failed: the profile exists but cannot be read"));
                    throw AppException(kSyncFailed);
                }
                createTried = true;
                if (co_await createNewProfileRest(*u) == CreateOutcome::AlreadyExists)
                    continue;
                co_return;
            }
            if (http->hasResponse() && (status == 401 || status == 403) && !repeated) {
                Log::line(QStringLiteral("AuthService: REST Sync 401, attempting token refresh..."));
                if (co_await refreshManualToken()) {
                    repeated = true;
                    continue;
                }
                Log::line(QStringLiteral("AuthService: Refresh failed, clearing session."));
                co_await signOut();
                co_return;
            }
            // A token refused again right after its refresh is no stale session: the
            // general failure, and the session stays.
            switch (http->kind()) {
            case HttpFailure::Kind::ConnectionTimeout:
            case HttpFailure::Kind::ReceiveTimeout:
            case HttpFailure::Kind::ConnectionError:
                throw AppException(kNetworkError);
            default:
                Log::line(QStringLiteral("AuthService: REST Sync failed: %1%2")
                              .arg(kindName(http->kind()),
                                   status ? QStringLiteral(" (status %1)").arg(status) : QString()));
                throw AppException(kSyncFailed);
            }
        }
        if (isNetworkFailure(other))
            throw AppException(kNetworkError);
        Log::line(QStringLiteral("AuthService: REST Sync error"));
        std::rethrow_exception(other);
    }
}

QCoro::Task<AuthService::CreateOutcome> AuthService::createNewProfileRest(QString uid)
{
    const quint64 epoch = m_profileEpoch;
    std::optional<HttpFailure> http;
    std::exception_ptr other;
    try {
        const std::optional<QString> token = co_await getSafeIdToken(false);
        if (!token)
            co_return CreateOutcome::Done;
        QString deviceId = QStringLiteral("unknown");
        if (m_device) {
            try {
                deviceId = m_device->deviceId();
            } catch (const std::exception &) {
            }
        }
        const QString referralCode = QUuid::createUuid().toString(QUuid::WithoutBraces).left(8).toUpper();
        const QDateTime created = now();
        const QJsonObject fields{
            {QStringLiteral("referralCode"), fs::stringValue(referralCode)},
            {QStringLiteral("referralCount"), fs::integerValue(0)},
            {QStringLiteral("isPremium"), fs::booleanValue(false)},
            {QStringLiteral("deviceId"), fs::stringValue(deviceId)},
            {QStringLiteral("createdAt"), fs::timestampValue(created)},
        };
        auto client = makeHttpClient(HttpClients::backendNoSendTimeout(), this);
        // Only where there is no document yet: the backend may have written one since our
        // read, and a whole-document write would wipe its fields.
        const QStringList path{QStringLiteral("users"), uid};
        co_await m_database->rest().write(*client, path, *token, fields, FirestoreRest::Precondition::MustNotExist);
        if (epoch != m_profileEpoch)
            co_return CreateOutcome::Done;
        m_profile = QVariantMap{
            {QStringLiteral("referralCode"), referralCode}, {QStringLiteral("referralCount"), qint64(0)},
            {QStringLiteral("isPremium"), false},           {QStringLiteral("deviceId"), deviceId},
            {QStringLiteral("createdAt"), created.toLocalTime()},
        };
        co_return CreateOutcome::Done;
    } catch (const HttpFailure &f) {
        http = f;
    } catch (...) {
        other = std::current_exception();
    }
    if (http) {
        if (http->hasResponse() && documentExists(*http))
            co_return CreateOutcome::AlreadyExists;
        throw AppException(kNetworkError);
    }
    if (isNetworkFailure(other))
        throw AppException(kNetworkError);
    Log::line(QStringLiteral("AuthService: Create error"));
    co_return CreateOutcome::Done;
}

QCoro::Task<> AuthService::checkAndFixPremium()
{
    if (!uid() || !m_profile)
        co_return;
    if (m_profile->value(QStringLiteral("isPremium")).isNull())
        m_profile->insert(QStringLiteral("isPremium"), false);
    const QVariant isPremium = m_profile->value(QStringLiteral("isPremium"));
    const auto until = premiumUntil();
    if (isPremium.typeId() == QMetaType::Bool && isPremium.toBool() && until && *until < now()) {
        m_profile->insert(QStringLiteral("isPremium"), false);
        co_await updateProfileField();
    }
}

QCoro::Task<> AuthService::updateProfileField()
{
    const auto u = uid();
    if (!u)
        co_return;
    const QStringList path{QStringLiteral("users"), *u};
    const QJsonObject fields{{QStringLiteral("isPremium"), fs::booleanValue(false)}};
    bool failed = false;
    try {
        const std::optional<QString> token = co_await getSafeIdToken(false);
        if (token) {
            auto client = makeHttpClient(HttpClients::backendNoSendTimeout(), this);
            const QStringList mask{QStringLiteral("isPremium")};
            co_await m_database->rest().update(*client, path, *token, fields, mask);
        } else if (m_currentUser) {
            co_await m_database->update(path, fields);
        }
    } catch (const std::exception &) {
        failed = true;
    }
    if (failed)
        Log::line(QStringLiteral("AuthService: Error updating field isPremium"));
}

// ---- premium -----------------------------------------------------------------------

int AuthService::referralCount() const
{
    if (!m_profile)
        return 0;
    const QVariant v = m_profile->value(QStringLiteral("referralCount"));
    return v.isValid() && !v.isNull() ? int(v.toLongLong()) : 0;
}

std::optional<QDateTime> AuthService::premiumUntil() const
{
    if (!m_profile)
        return std::nullopt;
    const QVariant v = m_profile->value(QStringLiteral("premiumUntil"));
    if (v.typeId() == QMetaType::QDateTime) {
        const QDateTime dt = v.toDateTime();
        return dt.isValid() ? std::optional<QDateTime>(dt) : std::nullopt;
    }
    if (v.typeId() == QMetaType::QString) {
        const QDateTime dt = fs::parseTimestamp(v.toString());
        return dt.isValid() ? std::optional<QDateTime>(dt.toLocalTime()) : std::nullopt;
    }
    return std::nullopt;
}

std::optional<QString> AuthService::premiumUntilFormatted() const
{
    const auto until = premiumUntil();
    if (!until)
        return std::nullopt;
    const QDate d = until->date();
    return QStringLiteral("%1.%2.%3").arg(d.day()).arg(d.month()).arg(d.year());
}

bool AuthService::hasPremiumAccess() const
{
    const auto until = premiumUntil();
    const QDateTime current = now();
    const QVariant isPremium = m_profile ? m_profile->value(QStringLiteral("isPremium")) : QVariant();
    if (isPremium.typeId() == QMetaType::Bool && isPremium.toBool())
        return !(until && *until < current);
    if (until && *until > current)
        return true;
    return referralCount() >= 5;
}

} // namespace kivo

/*
 * Tracks who is signed in, either through the accounts client or through a session stored in the
 * settings store, and drives the profile service for that identity. The constructor wires the
 * token source and the profile service to the shared m_identity. init then starts restoring the
 * accounts client and reading the stored session as separate background tasks. Email sign-in,
 * sign-up and password reset pass through networkMapped, so connection failures reach callers as
 * kNetworkError. Each change of identity is followed by followUser on the profile, and state
 * changes end with notify.
 */
#include "services/auth_service.h"

#include "backend/document_database.h"
#include "core/async.h"
#include "core/failures.h"
#include "core/log.h"
#include "platform/settings_store.h"
#include "services/account_errors.h"
#include "services/id_token_source.h"
#include "services/profile_service.h"
#include "services/remote_config_service.h"

#include <QJsonDocument>
#include <QJsonParseError>

#include <type_traits>
#include <utility>

namespace kivo {

const QString AuthService::kNetworkError = QStringLiteral("NETWORK_ERROR_NEED_VPN");
const QString AuthService::kSyncFailed = QStringLiteral("Синхронизация не удалась. Проверьте интернет.");

namespace {

// The stored session's key as a QString, used for every read and removal.
const QString kSessionKey = QString::fromLatin1(AuthService::kManualSessionKey);

// Counts one background task of `owner` for as long as its coroutine frame lives (and
// the owner does).
auto countWhileRunning(QObject *owner, int &count)
{
    // Incremented now and decremented by the AtFrameEnd guard when the returned object dies with
    // the coroutine frame, which lets the destructor report tasks still running.
    ++count;
    return AtFrameEnd(owner, [&count] { --count; });
}

// A failure of the accounts client as the sign-in screen meets it: network-type
// failures become kNetworkError, everything else passes unchanged.
[[noreturn]] void rethrowMapped(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const HttpFailure &) {
        // Every HttpFailure counts as a network failure, but an AuthFailure only with one of the
        // two codes. Failures of any other type escape unchanged.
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
    // Set only when the task failed. rethrowMapped never returns, so the coroutine ends with the
    // mapped exception.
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

} // namespace

// The token source and the profile service both get the address of m_identity, so they read the
// identity this service changes rather than a copy. The profile service also gets signOut and now
// as callbacks.
AuthService::AuthService(const AppConfig &config, AccountsClient *accounts, DocumentDatabase *database,
                         SettingsStore *store, RemoteConfigService *remoteConfig, const DeviceInfo *device,
                         Clock clock, QObject *parent)
    : QObject(parent), m_accounts(accounts), m_database(database), m_store(store), m_remoteConfig(remoteConfig),
      m_clock(std::move(clock)),
      m_tokens(std::make_unique<IdTokenSource>(config, accounts, store, &m_identity)),
      m_profile(std::make_unique<ProfileService>(
          database, device, &m_identity, m_tokens.get(), [this] { return signOut(); }, [this] { return now(); }))
{
    // The API key is registered with the log as a secret before any later step can log it.
    if (!config.apiKey.isEmpty())
        Log::registerSecret(config.apiKey);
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
        // The current user is captured when the signal arrives, not when the task runs, so each
        // task handles the state of its own change.
        spawn(this, [this, user = m_accounts->currentUser()] { return onAuthStateChanged(user); },
              QStringLiteral("AuthService: authentication state"));
    });
    spawn(this, [this] { return startAccounts(); }, QStringLiteral("AuthService: restore"));
    spawn(this, [this] { return loadManualSession(); }, QStringLiteral("AuthService: stored session"));
}

void AuthService::sessionUnsealed()
{
    // Acts only after loadManualSession found the store sealed; otherwise the unsealed signal is
    // ignored.
    if (!m_sessionPending)
        return;
    m_sessionPending = false;
    // Signed in meanwhile: that user stands (as after a sign-in, no stored session in memory).
    if (m_identity.user) {
        m_sessionLoaded = true;
        notify();
        return;
    }
    spawn(this, [this] { return loadManualSession(); }, QStringLiteral("AuthService: stored session"));
}

QDateTime AuthService::now() const
{
    // An empty clock falls back to the system time. A supplied clock decides the time that premium
    // checks use.
    return m_clock ? m_clock() : QDateTime::currentDateTime();
}

QCoro::Task<> AuthService::startAccounts()
{
    co_await m_accounts->restore();
}

// ---- account ----------------------------------------------------------------------

std::optional<QString> AuthService::uid() const
{
    return m_identity.uid();
}

std::optional<QString> AuthService::email() const
{
    return m_identity.email();
}

const std::optional<QVariantMap> &AuthService::profile() const
{
    return m_profile->profile();
}

bool AuthService::isAdmin() const
{
    const auto u = uid();
    // Not signed in, or no remote config, means not an admin.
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
    // Both values are trimmed, so spaces at either end of a password are dropped before sign-in.
    email = email.trimmed();
    password = password.trimmed();
    const AccountUser user = co_await networkMapped(m_accounts->signInWithEmailAndPassword(email, password));
    // Drops any stored session from memory so that only the accounts client's user can name the
    // account; the copy in the settings store stays. m_identity.user itself is set by
    // onAuthStateChanged.
    m_identity.session.reset();
    m_profile->followUser();
    m_isGuest = false;
    co_return user;
}

QCoro::Task<AccountUser> AuthService::signUpWithEmail(QString email, QString password)
{
    email = email.trimmed();
    password = password.trimmed();
    const AccountUser user = co_await networkMapped(m_accounts->createUserWithEmailAndPassword(email, password));
    m_identity.session.reset();
    m_profile->followUser();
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
    // Runs in order: the accounts client signs out, then the session leaves memory and the store,
    // then the profile ends. If an awaited step throws, the later steps are not done.
    co_await m_accounts->signOut();
    m_identity.session.reset();
    co_await m_store->remove(kSessionKey);
    m_isGuest = false;
    m_profile->end();
    notify();
}

QCoro::Task<> AuthService::deleteAccount()
{
    const auto u = uid();
    if (!u)
        co_return;
    // The user's document is removed first, so if that fails the account stays. A session-only
    // identity has no accounts-client user, so only its data is removed and the session forgotten.
    const QStringList path{QStringLiteral("users"), *u};
    co_await m_database->remove(path);
    if (m_identity.user)
        co_await m_accounts->deleteUser();
    m_identity.session.reset();
    // Nothing of the deleted account's profile (its premium above all) may pass to whoever
    // signs in next.
    m_profile->end();
    co_await m_store->remove(kSessionKey);
    notify();
}

QCoro::Task<> AuthService::reloadUser()
{
    std::exception_ptr failure;
    try {
        // With a stored session there is no accounts-client user to reload; only the profile is
        // synced.
        if (!m_identity.session) {
            if (m_accounts->currentUser())
                co_await m_accounts->reload();
            m_identity.user = m_accounts->currentUser();
            m_profile->followUser();
        }
        co_await syncProfile();
        notify();
    } catch (...) {
        failure = std::current_exception();
    }
    // Only network failures are recorded, as kNetworkError. Other failures stop here, though a
    // failing syncProfile has already put its own text in m_lastError.
    if (failure && AccountErrors::isNetworkFailure(failure))
        m_lastError = kNetworkError;
}

void AuthService::skip()
{
    m_isGuest = true;
    notify();
}

QCoro::Task<> AuthService::onAuthStateChanged(std::optional<AccountUser> user)
{
    const auto scope = countWhileRunning(this, m_background);
    // Cleared first, so observers see the service uninitialized while the new user's profile
    // loads.
    m_isInitialized = false;
    m_lastError.reset();
    m_accountsRestored = true;
    if (user) {
        m_identity.user = std::move(user);
        m_identity.session.reset();
        m_profile->followUser();
        m_isGuest = false;
        std::exception_ptr failure;
        try {
            co_await syncProfile();
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure)
            m_lastError = AccountErrors::textOf(failure);
    } else if (!m_identity.session) {
        // Reached only when no stored session exists, so a sign-out event does not clear an
        // identity that a stored session carries.
        m_identity.user.reset();
        m_profile->followUser();
    }
    m_isInitialized = true;
    notify();
}

bool AuthService::isNetworkError(const std::exception &error)
{
    return AccountErrors::isNetworkError(error);
}

QString AuthService::translateError(const std::exception &error, bool russian)
{
    return AccountErrors::translate(error, russian);
}

// ---- ID tokens and the stored session -----------------------------------------------

QCoro::Task<std::optional<QString>> AuthService::getSafeIdTokenForService(bool forceRefresh)
{
    co_return co_await m_tokens->getSafeIdToken(forceRefresh);
}

QCoro::Task<> AuthService::loadManualSession()
{
    const auto scope = countWhileRunning(this, m_background);
    std::optional<QString> stored;
    std::exception_ptr failure;
    bool sealed = false;
    try {
        // SettingsSealed means the store cannot be read yet, and it is kept apart from other
        // failures.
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
        // Marked initialized with no identity, so the UI can go on. sessionUnsealed later loads
        // the session, or keeps a user who signed in meanwhile.
        m_isInitialized = true;
        notify();
        co_return;
    }
    m_sessionLoaded = true;
    if (failure) {
        m_lastError = AccountErrors::textOf(failure);
        m_isInitialized = true;
        notify();
        co_return;
    }
    if (!stored) {
        m_isInitialized = true;
        notify();
        co_return;
    }
    // There are two unusable cases, both of which remove the stored session: text that does not
    // parse, such as "{", and valid JSON that is not an object, such as "[]".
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
    m_identity.session = doc.object();
    m_profile->followUser();
    // Both tokens are registered with the log as secrets before any sync can log them.
    for (const char *key : {"idToken", "refreshToken"}) {
        const QJsonValue v = m_identity.session->value(QLatin1String(key));
        if (v.isString())
            Log::registerSecret(v.toString());
    }
    try {
        co_await syncProfile();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        m_lastError = AccountErrors::textOf(failure);
    m_isInitialized = true;
    notify();
}

// ---- profile and premium ----------------------------------------------------------

QCoro::Task<> AuthService::syncProfile()
{
    bool synced = false;
    std::exception_ptr failure;
    try {
        synced = co_await m_profile->sync();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        const QString text = AccountErrors::textOf(failure);
        Log::line(QStringLiteral("AuthService: SyncProfile error: ") + text);
        m_lastError = text;
        // Rethrown after the text is recorded, so callers also see the failure.
        std::rethrow_exception(failure);
    }
    // When the sync reports false, the method returns without clearing m_lastError or notifying.
    if (!synced)
        co_return;
    m_lastError.reset();
    notify();
}

int AuthService::referralCount() const
{
    return m_profile->premium().referralCount();
}

std::optional<QDateTime> AuthService::premiumUntil() const
{
    return m_profile->premium().until();
}

std::optional<QString> AuthService::premiumUntilFormatted() const
{
    return m_profile->premium().untilFormatted();
}

bool AuthService::hasPremiumAccess() const
{
    // Access is judged at now(), so a supplied clock decides when premium has expired.
    return m_profile->premium().hasAccess(now());
}

} // namespace kivo

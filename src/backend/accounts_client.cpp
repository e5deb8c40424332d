/*
 * Signs users in and out against the accounts service's REST methods, keeps one current user with
 * its tokens, and turns every service or transport failure into an AuthFailure with the SDK's
 * code. Requests go through callAccounts, which maps failures through failureFromHttp and
 * failureFromServiceError. Answers become an AccountUser through userFromAnswer and lookupInto,
 * and setSignedIn or clearSignedIn then change m_user, write or remove the stored copy and emit
 * authStateChanged. restore must run once at start-up, and the store's unsealed signal finishes it
 * when the stored user could not be read yet. ID tokens are renewed through refreshShared, so
 * concurrent callers share one request.
 */
#include "backend/accounts_client.h"

#include "core/async.h"
#include "core/log.h"
#include "platform/settings_store.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTimeZone>

namespace kivo {

namespace {

// One row of the table: the service's error name, the SDK code it becomes, and the message shown
// with it.
struct KnownError {
    const char *service;
    const char *code;
    const char *message;
};

// The SDK's codes and texts for the service's error texts. The texts avoid words such
// as "network" or "host" so that a refused password never reads as a network failure.
const KnownError kKnownErrors[] = {
    {"EMAIL_EXISTS", "email-already-in-use", "The email address is already in use by another account."},
    {"EMAIL_NOT_FOUND", "user-not-found",
     "There is no user record corresponding to this identifier. The user may have been deleted."},
    {"USER_NOT_FOUND", "user-not-found",
     "There is no user record corresponding to this identifier. The user may have been deleted."},
    {"INVALID_PASSWORD", "wrong-password", "The password is invalid or the user does not have a password."},
    {"INVALID_LOGIN_CREDENTIALS", "invalid-credential",
     "The supplied auth credential is incorrect, malformed or has expired."},
    {"INVALID_EMAIL", "invalid-email", "The email address is badly formatted."},
    {"MISSING_EMAIL", "invalid-email", "The email address is badly formatted."},
    {"WEAK_PASSWORD", "weak-password", "The password must be 6 characters long or more."},
    {"MISSING_PASSWORD", "missing-password", "A non-empty password must be provided."},
    {"TOO_MANY_ATTEMPTS_TRY_LATER", "too-many-requests",
     "We have blocked all requests from this device due to unusual activity. Try again later."},
    {"USER_DISABLED", "user-disabled", "The user account has been disabled by an administrator."},
    {"TOKEN_EXPIRED", "user-token-expired", "The user's credential is no longer valid. The user must sign in again."},
    {"INVALID_ID_TOKEN", "invalid-user-token", "This user's credential isn't valid for this project."},
    {"INVALID_REFRESH_TOKEN", "invalid-user-token", "This user's credential isn't valid for this project."},
    {"CREDENTIAL_TOO_OLD_LOGIN_AGAIN", "requires-recent-login",
     "This operation is sensitive and requires recent authentication. Sign in again before retrying."},
    {"OPERATION_NOT_ALLOWED", "operation-not-allowed", "This sign-in method is disabled for this project."},
    {"PASSWORD_LOGIN_DISABLED", "operation-not-allowed", "This sign-in method is disabled for this project."},
};

// Used only when no HTTP answer arrived at all, never for an answer that carries an error.
const QString kNetworkMessage =
    QStringLiteral("A network error (such as timeout, interrupted connection or unreachable host) has occurred.");

// Compact output keeps the stored user on one line.
QString jsonText(const QJsonObject &o)
{
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

} // namespace

// For "WEAK_PASSWORD : Password should be at least 6 characters" the name is "WEAK_PASSWORD" and
// the detail is the text after " : ". A known name takes the table's code and message, and its
// detail is dropped.
AuthFailure AccountsClient::failureFromServiceError(const QString &serviceText)
{
    // "WEAK_PASSWORD : Password should be at least 6 characters"
    const qsizetype sep = serviceText.indexOf(QStringLiteral(" : "));
    // Without " : " the whole text is the name and the detail stays empty.
    const QString name = (sep < 0 ? serviceText : serviceText.left(sep)).trimmed();
    const QString detail = sep < 0 ? QString() : serviceText.mid(sep + 3).trimmed();
    // The first matching row wins, and several names share one code: EMAIL_NOT_FOUND and
    // USER_NOT_FOUND both become user-not-found.
    for (const KnownError &k : kKnownErrors) {
        if (name == QLatin1String(k.service))
            return AuthFailure(QString::fromLatin1(k.code), QString::fromLatin1(k.message));
    }
    // Matched by prefix, so any text that begins this way maps to invalid-api-key whatever
    // follows.
    if (name.startsWith(QLatin1String("API key not valid")))
        return AuthFailure(QStringLiteral("invalid-api-key"), QStringLiteral("The API key is not valid."));
    // Unknown texts keep their name, in the SDK's spelling.
    QString code = name.toLower();
    // "SOME_NEW_ERROR : Details here" becomes code "some-new-error" with message "Details here".
    code.replace(QLatin1Char('_'), QLatin1Char('-')).replace(QLatin1Char(' '), QLatin1Char('-'));
    // A text such as " : x" leaves an empty name, so the code becomes internal-error while the
    // message is still "x".
    if (code.isEmpty())
        code = QStringLiteral("internal-error");
    return AuthFailure(code, detail.isEmpty() ? QStringLiteral("An internal error has occurred.") : detail);
}

// Three outcomes: no answer gives network-request-failed, an answer without a usable error message
// gives internal-error, and otherwise the service's text is mapped.
AuthFailure AccountsClient::failureFromHttp(const HttpFailure &failure)
{
    if (!failure.hasResponse())
        return AuthFailure(QStringLiteral("network-request-failed"), kNetworkMessage);
    // A body that is not JSON parses to an empty object, so the message is missing and the result
    // is internal-error.
    const QJsonDocument doc = QJsonDocument::fromJson(failure.body());
    const QJsonValue message = doc.object().value(QStringLiteral("error")).toObject().value(QStringLiteral("message"));
    if (!message.isString() || message.toString().isEmpty())
        return AuthFailure(QStringLiteral("internal-error"), QStringLiteral("An internal error has occurred."));
    return failureFromServiceError(message.toString());
}

bool AccountsClient::invalidatesUser(const AuthFailure &f)
{
    // Both codes mean the stored session can never work again, so callers sign the user out when
    // they see them.
    return f.code() == QLatin1String("user-disabled") || f.code() == QLatin1String("user-token-expired");
}

AccountsClient::AccountsClient(const AppConfig &config, SettingsStore *store, QObject *parent)
    : QObject(parent), m_config(config), m_store(store), m_http(makeHttpClient(HttpClients::backend(), this))
{
    // The key goes into every accounts URL, so it is registered with Log as a secret before any
    // request is made.
    if (!m_config.apiKey.isEmpty())
        Log::registerSecret(m_config.apiKey);
    connect(m_store, &SettingsStore::unsealed, this, [this] {
        // Only acts when restore found the store sealed. The flag is cleared first, so a second
        // unsealed signal does not restore twice.
        if (!m_restorePending)
            return;
        m_restorePending = false;
        // A user signed in meanwhile has been reported already, and is what is stored now.
        if (!m_user)
            spawn(this, [this] { return restore(); }, QStringLiteral("AccountsClient: restore failed"));
    });
}

AccountsClient::~AccountsClient() = default;

// For method "lookup" this gives the origin plus "/v1/accounts:lookup" with the API key as the
// "key" query item.
QUrl AccountsClient::accountsUrl(const QString &method) const
{
    return withQueryItem(QUrl(m_config.accountsOrigin + QStringLiteral("/v1/accounts:") + method), QStringLiteral("key"),
                         m_config.apiKey);
}

// Every failure leaves as an AuthFailure: an HttpFailure is mapped, and a success whose body is
// not a JSON object becomes internal-error.
QCoro::Task<QJsonObject> AccountsClient::callAccounts(QString method, QJsonObject body)
{
    std::optional<AuthFailure> failure;
    HttpResponse r;
    try {
        r = co_await m_http->sendJson("POST", accountsUrl(method), body);
    } catch (const HttpFailure &f) {
        failure = failureFromHttp(f);
    }
    if (failure)
        throw *failure;
    if (!r.data.isObject())
        throw AuthFailure(QStringLiteral("internal-error"), QStringLiteral("An internal error has occurred."));
    co_return r.data.toObject();
}

// Builds the user from a sign-in or sign-up answer. The e-mail falls back to the one that was
// sent. "expiresIn" is a string: "3600" gives an expiry one hour from now(), and a missing or
// non-numeric value gives now(), so the next getIdToken refreshes.
AccountUser AccountsClient::userFromAnswer(const QJsonObject &a, const QString &email) const
{
    AccountUser u;
    u.uid = a.value(QStringLiteral("localId")).toString();
    u.email = a.value(QStringLiteral("email")).toString(email);
    u.idToken = a.value(QStringLiteral("idToken")).toString();
    u.refreshToken = a.value(QStringLiteral("refreshToken")).toString();
    u.idTokenExpiry = now().addSecs(a.value(QStringLiteral("expiresIn")).toString().toLongLong());
    // Without all three values the session could not be used or renewed, so the answer counts as
    // an internal error.
    if (u.uid.isEmpty() || u.idToken.isEmpty() || u.refreshToken.isEmpty())
        throw AuthFailure(QStringLiteral("internal-error"), QStringLiteral("An internal error has occurred."));
    Log::registerSecret(u.idToken);
    Log::registerSecret(u.refreshToken);
    return u;
}

// Only the first entry of "users" is read. A missing e-mail keeps the one already held.
QCoro::Task<> AccountsClient::lookupInto(AccountUser &user)
{
    const QJsonObject body{{QStringLiteral("idToken"), user.idToken}};
    const QJsonObject a = co_await callAccounts(QStringLiteral("lookup"), body);
    const QJsonArray users = a.value(QStringLiteral("users")).toArray();
    if (users.isEmpty())
        throw AuthFailure(QStringLiteral("user-not-found"),
                          QStringLiteral("There is no user record corresponding to this identifier. The user may have been deleted."));
    const QJsonObject info = users.first().toObject();
    user.email = info.value(QStringLiteral("email")).toString(user.email);
    user.emailVerified = info.value(QStringLiteral("emailVerified")).toBool();
}

QCoro::Task<> AccountsClient::persist()
{
    // Nothing to write when nobody is signed in.
    if (!m_user)
        co_return;
    const QJsonObject o{
        {QStringLiteral("uid"), m_user->uid},
        {QStringLiteral("email"), m_user->email},
        {QStringLiteral("emailVerified"), m_user->emailVerified},
        {QStringLiteral("idToken"), m_user->idToken},
        {QStringLiteral("refreshToken"), m_user->refreshToken},
        {QStringLiteral("expiresAt"), m_user->idTokenExpiry.toMSecsSinceEpoch()},
    };
    // A store failure is logged and swallowed, so persist never throws and callers go on to report
    // the state.
    try {
        co_await m_store->write(QString::fromLatin1(kStoreKey), jsonText(o));
    } catch (const std::exception &e) {
        // The session still works; it only will not survive a restart.
        Log::line(QStringLiteral("AccountsClient: could not store the signed-in user: ") + errorText(e));
    }
}

QCoro::Task<> AccountsClient::setSignedIn(AccountUser user)
{
    // m_user is set before persist, because persist writes whatever m_user holds. The signal comes
    // after the write.
    m_user = std::move(user);
    co_await persist();
    Q_EMIT authStateChanged();
}

QCoro::Task<> AccountsClient::clearSignedIn()
{
    // The stored user goes first: a sign-out that could not remove it would come back
    // at the next start, so it fails before anything changes.
    co_await m_store->remove(QString::fromLatin1(kStoreKey));
    m_user.reset();
    Q_EMIT authStateChanged();
}

// Reads the stored JSON and rebuilds the user. A missing entry reports nobody, and so does a read
// failure other than a sealed store.
QCoro::Task<> AccountsClient::restore()
{
    std::optional<QString> stored;
    bool sealed = false;
    try {
        stored = co_await m_store->read(QString::fromLatin1(kStoreKey));
    } catch (const SettingsSealed &e) {
        sealed = true;
        Log::line(QStringLiteral("AccountsClient: stored user could not be read: ") + errorText(e));
    } catch (const std::exception &e) {
        Log::line(QStringLiteral("AccountsClient: stored user could not be read: ") + errorText(e));
    }
    if (sealed) {
        // Unknown, not absent: reported as nobody, the stored user would look like a
        // change of user when the key comes back. The first state waits for it.
        m_restorePending = true;
        co_return;
    }
    if (stored) {
        // Text that is not a JSON object yields an empty object, whose empty uid sends it down the
        // unusable path.
        const QJsonObject o = QJsonDocument::fromJson(stored->toUtf8()).object();
        AccountUser u;
        u.uid = o.value(QStringLiteral("uid")).toString();
        u.email = o.value(QStringLiteral("email")).toString();
        u.emailVerified = o.value(QStringLiteral("emailVerified")).toBool();
        u.idToken = o.value(QStringLiteral("idToken")).toString();
        u.refreshToken = o.value(QStringLiteral("refreshToken")).toString();
        u.idTokenExpiry = QDateTime::fromMSecsSinceEpoch(o.value(QStringLiteral("expiresAt")).toInteger(), QTimeZone::utc());
        // An ID token is not required, since getIdToken refreshes an empty one from the refresh
        // token.
        if (u.uid.isEmpty() || u.refreshToken.isEmpty()) {
            Log::line(QStringLiteral("AccountsClient: stored user is unusable, signed out"));
            try {
                // The unusable entry is removed so it is not read again. A failure to remove it is
                // ignored, as the user is reported signed out either way.
                co_await m_store->remove(QString::fromLatin1(kStoreKey));
            } catch (const std::exception &) {
            }
        } else {
            Log::registerSecret(u.idToken);
            Log::registerSecret(u.refreshToken);
            m_user = std::move(u);
        }
    }
    // Reached both with and without a user; only the sealed case returns without emitting.
    Q_EMIT authStateChanged();
}

// Sign-in, then the lookup for the verified flag, then storing. If the lookup fails, nothing is
// stored or reported and the failure reaches the caller.
QCoro::Task<AccountUser> AccountsClient::signInWithEmailAndPassword(QString email, QString password)
{
    const QJsonObject body{{QStringLiteral("email"), email},
                           {QStringLiteral("password"), password},
                           {QStringLiteral("returnSecureToken"), true}};
    const QJsonObject a = co_await callAccounts(QStringLiteral("signInWithPassword"), body);
    AccountUser u = userFromAnswer(a, email);
    co_await lookupInto(u);
    co_await setSignedIn(u);
    co_return u;
}

QCoro::Task<AccountUser> AccountsClient::createUserWithEmailAndPassword(QString email, QString password)
{
    const QJsonObject body{{QStringLiteral("email"), email},
                           {QStringLiteral("password"), password},
                           {QStringLiteral("returnSecureToken"), true}};
    const QJsonObject a = co_await callAccounts(QStringLiteral("signUp"), body);
    AccountUser u = userFromAnswer(a, email);
    // Set without a lookup: a newly created account starts unverified.
    u.emailVerified = false;
    co_await setSignedIn(u);
    co_return u;
}

QCoro::Task<> AccountsClient::sendEmailVerification()
{
    // Fails with no-current-user when nobody is signed in, and may refresh the token first.
    const QString token = co_await getIdToken(false);
    const QJsonObject body{{QStringLiteral("requestType"), QStringLiteral("VERIFY_EMAIL")},
                           {QStringLiteral("idToken"), token}};
    co_await callAccounts(QStringLiteral("sendOobCode"), body);
}

QCoro::Task<> AccountsClient::sendPasswordResetEmail(QString email)
{
    // Needs no signed-in user, so it sends no token.
    const QJsonObject body{{QStringLiteral("requestType"), QStringLiteral("PASSWORD_RESET")},
                           {QStringLiteral("email"), email}};
    co_await callAccounts(QStringLiteral("sendOobCode"), body);
}

QCoro::Task<> AccountsClient::reload()
{
    // The token is fetched before the user is read, because a refresh may sign the user out or
    // change m_user.
    const QString token = co_await getIdToken(false);
    if (!m_user)
        co_return;
    // Works on a copy, so m_user changes only after the lookup succeeded.
    AccountUser u = *m_user;
    u.idToken = token;
    std::optional<AuthFailure> failure;
    try {
        co_await lookupInto(u);
    } catch (const AuthFailure &f) {
        // The failure is kept and handled after the handler, since co_await is not allowed inside
        // a catch block.
        failure = f;
    }
    if (failure) {
        if (invalidatesUser(*failure))
            co_await clearSignedIn();
        throw *failure;
    }
    // Another sign-in during the lookup would leave a different uid, and its user must not receive
    // these values.
    if (m_user && m_user->uid == u.uid) {
        m_user->email = u.email;
        m_user->emailVerified = u.emailVerified;
        co_await persist();
    }
}

QCoro::Task<> AccountsClient::deleteUser()
{
    // If the delete request fails, clearSignedIn is never reached and the user stays signed in.
    const QString token = co_await getIdToken(false);
    const QJsonObject body{{QStringLiteral("idToken"), token}};
    co_await callAccounts(QStringLiteral("delete"), body);
    co_await clearSignedIn();
}

QCoro::Task<> AccountsClient::signOut()
{
    co_await clearSignedIn();
}

QCoro::Task<QString> AccountsClient::getIdToken(bool forceRefresh)
{
    if (!m_user)
        throw AuthFailure(QStringLiteral("no-current-user"), QStringLiteral("No user is currently signed in."));
    // While a refresh is running, even a cached token that is still valid waits for that refresh.
    // With the 300-second margin, a token expiring in 400 seconds is handed out, and one expiring
    // in 200 seconds is refreshed.
    if (!forceRefresh && !m_pending && !m_user->idToken.isEmpty() &&
        now().secsTo(m_user->idTokenExpiry) > kTokenMargin.count())
        co_return std::as_const(m_user->idToken);
    co_return co_await refreshShared();
}

// The first caller starts refreshNow and records it in m_pending. Later callers join it and get
// its token or its exception.
QCoro::Task<QString> AccountsClient::refreshShared()
{
    std::shared_ptr<detail::PendingRefresh> joined = m_pending;
    if (joined) {
        co_await joined->join();
        if (joined->error)
            std::rethrow_exception(joined->error);
        // A joined refresh that did not fail always set its token.
        co_return joined->token.value_or(QString());
    }
    auto pending = std::make_shared<detail::PendingRefresh>();
    m_pending = pending;
    try {
        pending->token = co_await refreshNow();
    } catch (...) {
        pending->error = std::current_exception();
    }
    // m_pending is cleared only while it still points to this refresh, so a newer one that
    // replaced it is kept.
    if (m_pending == pending)
        m_pending.reset();
    // Resumes every joined caller before this coroutine returns, each seeing the token or the
    // error set above.
    pending->finish();
    if (pending->error)
        std::rethrow_exception(pending->error);
    co_return *pending->token;
}

QCoro::Task<QString> AccountsClient::refreshNow()
{
    // Kept to tell afterwards whether the same user is still signed in. getIdToken has already
    // checked that m_user is set.
    const QString uid = m_user->uid;
    const QUrl url = withQueryItem(QUrl(m_config.secureTokenOrigin + QStringLiteral("/v1/token")), QStringLiteral("key"),
                                   m_config.apiKey);
    std::optional<AuthFailure> failure;
    HttpResponse r;
    try {
        const QList<QPair<QString, QString>> form{{QStringLiteral("grant_type"), QStringLiteral("refresh_token")},
                                                  {QStringLiteral("refresh_token"), m_user->refreshToken}};
        r = co_await m_http->postForm(url, form);
    } catch (const HttpFailure &f) {
        failure = failureFromHttp(f);
    }
    // As in reload, the failure leaves the catch block first so that clearSignedIn can be awaited.
    if (failure) {
        // A disabled account or a revoked session cannot come back: sign out, as the SDK does.
        if (invalidatesUser(*failure) && m_user && m_user->uid == uid)
            co_await clearSignedIn();
        throw *failure;
    }
    const QJsonObject a = r.data.toObject();
    const QString idToken = a.value(QStringLiteral("id_token")).toString();
    const QString refreshToken = a.value(QStringLiteral("refresh_token")).toString();
    if (idToken.isEmpty() || refreshToken.isEmpty())
        throw AuthFailure(QStringLiteral("internal-error"), QStringLiteral("An internal error has occurred."));
    Log::registerSecret(idToken);
    Log::registerSecret(refreshToken);
    // A sign-out or another sign-in while the refresh ran: the answer belongs to nobody.
    if (m_user && m_user->uid == uid) {
        m_user->idToken = idToken;
        m_user->refreshToken = refreshToken;
        // Here "expires_in" is also a string of seconds, read as in userFromAnswer.
        m_user->idTokenExpiry = now().addSecs(a.value(QStringLiteral("expires_in")).toString().toLongLong());
        co_await persist();
    }
    co_return idToken;
}

} // namespace kivo

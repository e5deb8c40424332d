/*
 * Gives an ID token from one of two sources held in the shared AccountIdentity: a stored REST
 * session (a JSON object with idToken, refreshToken and localId) or a signed-in user, for whom the
 * accounts client is asked. The session path returns its token as it is or, on forceRefresh, posts
 * the refresh token to the secure-token endpoint and writes the renewed session back to the
 * settings store under AuthService's key. The user path tries the accounts client three times with
 * growing pauses. Failed requests and a failed store write are caught and end as nothing.
 */
#include "services/id_token_source.h"

#include "backend/accounts_client.h"
#include "backend/http_client.h"
#include "core/async.h"
#include "core/log.h"
#include "platform/settings_store.h"
#include "services/account_identity.h"
#include "services/auth_service.h"

#include <QJsonDocument>

using namespace std::chrono_literals;

namespace kivo {

IdTokenSource::IdTokenSource(const AppConfig &config, AccountsClient *accounts, SettingsStore *store,
                             AccountIdentity *identity, QObject *parent)
    : QObject(parent), m_config(config), m_accounts(accounts), m_store(store), m_identity(identity),
      m_client(makeHttpClient(HttpClients::backendNoSendTimeout(), this))
{
}

IdTokenSource::~IdTokenSource() = default;

QCoro::Task<std::optional<QString>> IdTokenSource::getSafeIdToken(bool forceRefresh)
{
    // When both a session and a user are set, the session wins.
    if (m_identity->session) {
        if (forceRefresh)
            co_return co_await refreshManualToken();
        const QJsonValue token = m_identity->session->value(QStringLiteral("idToken"));
        // A missing or empty idToken gives nothing; a refresh is tried only when forceRefresh asks
        // for one.
        if (token.isString() && !token.toString().isEmpty())
            co_return token.toString();
        co_return std::nullopt;
    }
    if (!m_identity->user)
        co_return std::nullopt;
    // Tries at 0 s, after 1 s and after 2 more s; there is no pause after the third.
    for (int n = 0; n < 3; ++n) {
        std::optional<QString> token;
        try {
            // Only the first try may take the cached token: a failure may mean it went stale.
            token = co_await owned(this, m_accounts->getIdToken(forceRefresh || n >= 1));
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

QCoro::Task<std::optional<QString>> IdTokenSource::refreshManualToken()
{
    // A reference into the identity, not a copy, so the checks after the awaits see a sign-out or
    // a new session.
    std::optional<QJsonObject> &session = m_identity->session;
    if (!session)
        co_return std::nullopt;
    const QJsonValue refreshToken = session->value(QStringLiteral("refreshToken"));
    if (!refreshToken.isString())
        co_return std::nullopt;
    // Kept to recognise the same session once the answer arrives.
    const QJsonValue sessionUid = session->value(QStringLiteral("localId"));

    const QUrl url = withQueryItem(QUrl(m_config.secureTokenOrigin + QStringLiteral("/v1/token")), QStringLiteral("key"),
                                   m_config.apiKey);
    const QList<QPair<QString, QString>> form{{QStringLiteral("grant_type"), QStringLiteral("refresh_token")},
                                              {QStringLiteral("refresh_token"), refreshToken.toString()}};
    std::optional<HttpResponse> answer;
    try {
        answer = co_await m_client->postForm(url, form);
    } catch (const std::exception &) {
    }
    if (!answer) {
        Log::line(QStringLiteral("AuthService: Token refresh failed"));
        co_return std::nullopt;
    }
    // A non-200 answer gives nothing and, unlike a failed request, logs nothing.
    if (answer->status != 200)
        co_return std::nullopt;
    const QJsonObject a = answer->data.toObject();
    const QString idToken = a.value(QStringLiteral("id_token")).toString();
    const QString newRefreshToken = a.value(QStringLiteral("refresh_token")).toString();
    // Both tokens are needed; if either is missing, the session is left unchanged.
    if (idToken.isEmpty() || newRefreshToken.isEmpty()) {
        Log::line(QStringLiteral("AuthService: Token refresh failed"));
        co_return std::nullopt;
    }
    // Registered before the log lines below and before the tokens are stored.
    Log::registerSecret(idToken);
    Log::registerSecret(newRefreshToken);
    // Signed out (or another session loaded) while the answer was on its way: writing it
    // now would bring the ended session back at the next start.
    if (!session || session->value(QStringLiteral("localId")) != sessionUid) {
        Log::line(QStringLiteral("AuthService: Token refresh dropped, the session has ended"));
        co_return std::nullopt;
    }
    // Updated in memory before the write; if the write fails, memory keeps the new tokens even
    // though nothing is returned.
    session->insert(QStringLiteral("idToken"), idToken);
    session->insert(QStringLiteral("refreshToken"), newRefreshToken);
    bool stored = true;
    try {
        // Stored as compact JSON, so the next start reads the renewed tokens.
        co_await owned(this, m_store->write(QString::fromLatin1(AuthService::kManualSessionKey),
                                            QString::fromUtf8(QJsonDocument(*session).toJson(QJsonDocument::Compact))));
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

} // namespace kivo

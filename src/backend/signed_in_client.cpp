/*
 * Holds the non-template half of SignedInClient: it builds the client bound to the owner, tells a
 * refused token from other failures, and fetches the user's token as the owner's wait.
 */
#include "backend/signed_in_client.h"

#include "core/async.h"
#include "core/failures.h"

namespace kivo {

SignedInClient::SignedInClient(IdTokenProvider *tokens, QObject *owner, const HttpClientSettings &settings)
    : m_tokens(tokens), m_owner(owner), m_client(makeHttpClient(settings, owner))
{
}

bool SignedInClient::refusedToken(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const HttpFailure &f) {
        // Time-outs and connection errors carry no response, so they never count as a refusal.
        return f.hasResponse() && (f.status() == 401 || f.status() == 403);
    } catch (...) {
        return false;
    }
}

QCoro::Task<std::optional<QString>> SignedInClient::userToken(bool renew)
{
    if (!m_tokens)
        co_return std::nullopt;
    // The account's work: the owner going meanwhile drops this call.
    co_return co_await owned(m_owner, m_tokens->getSafeIdTokenForService(renew));
}

} // namespace kivo

#pragma once

#include "backend/http_client.h"
#include "backend/id_token_provider.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

namespace kivo {

namespace detail {
template <typename Request, typename Token>
using RequestResult = typename std::invoke_result_t<Request &, HttpClient &, Token>::value_type;
template <typename T>
struct Sent {
    using type = std::optional<T>;
};
template <>
struct Sent<void> {
    using type = bool;
};
} // namespace detail

// How one object calls the backend as the signed-in user: with the user's ID token, on a
// backend client the object keeps for its life (its connections stay open from call to
// call, and a call still out when the object goes is dropped with it, never resumed),
// with a refused token renewed once where the caller wants that.
//
// A request is given the client and the token and returns the task of a coroutine that
// takes what it needs by value. It is a named object of the caller's, which the call uses
// until it has ended (and runs a second time when its token is renewed):
//   auto list = [this, path](HttpClient &c, QString token) { return m_rest.list(c, path, token); };
//   const auto docs = co_await m_requests.send(list);
// Named, not a temporary of the co_await: GCC 12 frees the captures of a lambda made inside
// a co_await expression while the call still uses them.
class SignedInClient {
public:
    enum class Refused {
        fails,      // a refused token is a failure like any other
        renewsOnce, // a refused token (401, 403) is asked once more with a newly issued one
    };
    enum class Failures {
        thrown,  // the request's failure goes on to the caller
        dropped, // the request's failure ends the call with nothing; the token's own goes on
    };
    template <typename Request>
    using Sent = typename detail::Sent<detail::RequestResult<Request, QString>>::type;

    // The calls of `owner`, which holds this; `tokens` null: nobody is ever signed in.
    SignedInClient(IdTokenProvider *tokens, QObject *owner, const HttpClientSettings &settings = HttpClients::backend());

    HttpClient &client() { return *m_client; }

    // Runs `request` with the signed-in user's token: its result (true for a request
    // without one); nothing when nobody is signed in, nor when it failed and failures are
    // dropped.
    template <typename Request>
    QCoro::Task<Sent<Request>> send(Request &request, Refused refused = Refused::fails,
                                    Failures failures = Failures::thrown);

    // Runs `request` with the user's token when somebody is signed in and without one
    // otherwise, as the backend's public calls go. Its failures go on to the caller.
    template <typename Request>
    QCoro::Task<detail::RequestResult<Request, std::optional<QString>>> sendPublic(Request &request);

    // Whether `failure` is the backend's refusal of the token.
    static bool refusedToken(const std::exception_ptr &failure);

private:
    QCoro::Task<std::optional<QString>> userToken(bool renew);

    IdTokenProvider *m_tokens;
    QObject *m_owner;
    std::unique_ptr<HttpClient> m_client;
};

template <typename Request>
QCoro::Task<SignedInClient::Sent<Request>> SignedInClient::send(Request &request, Refused refused, Failures failures)
{
    using Result = detail::RequestResult<Request, QString>;
    bool renew = false;
    while (true) {
        const std::optional<QString> token = co_await userToken(renew);
        if (!token)
            co_return Sent<Request>{};
        std::exception_ptr failure;
        try {
            if constexpr (std::is_void_v<Result>) {
                co_await request(*m_client, *token);
                co_return true;
            } else {
                co_return Sent<Request>(co_await request(*m_client, *token));
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (refused == Refused::renewsOnce && !renew && refusedToken(failure)) {
            renew = true;
            continue;
        }
        if (failures == Failures::dropped)
            co_return Sent<Request>{};
        std::rethrow_exception(failure);
    }
}

template <typename Request>
QCoro::Task<detail::RequestResult<Request, std::optional<QString>>> SignedInClient::sendPublic(Request &request)
{
    const std::optional<QString> token = co_await userToken(false);
    co_return co_await request(*m_client, token);
}

} // namespace kivo

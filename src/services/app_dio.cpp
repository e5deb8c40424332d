/*
 * Holds one signed-in backend client and routes callable-function calls through it. callFunction
 * wraps callFunctionRest in a lambda and hands it to sendPublic, which supplies the client and an
 * optional token. callFunctionRest builds the function's URL from the configured functions base
 * and returns the answer's result object.
 */
#include "services/app_dio.h"

#include "backend/callable_functions.h"
#include "core/log.h"

namespace kivo {

AppDio::AppDio(const AppConfig &config, IdTokenProvider *tokens, QObject *parent)
    : QObject(parent), m_config(config), m_tokens(tokens), m_requests(tokens, this)
{
}

AppDio::~AppDio() = default;

HttpClient &AppDio::instance()
{
    return m_requests.client();
}

SignedInClient AppDio::signedInClient(QObject *owner) const
{
    return SignedInClient(m_tokens, owner);
}

QCoro::Task<QJsonObject> AppDio::callFunction(QString name, QJsonObject data)
{
    // name and data are captured by value, so the lambda holds its own copies for as long as
    // sendPublic keeps it.
    auto call = [this, name, data](HttpClient &client, std::optional<QString> token) {
        return callFunctionRest(client, std::move(token), name, data);
    };
    co_return co_await m_requests.sendPublic(call);
}

AppDio::CallFunction AppDio::callFunctionValue()
{
    // The value captures this, so it must not be called once this object is destroyed.
    return [this](QString name, QJsonObject data) { return callFunction(std::move(name), std::move(data)); };
}

QCoro::Task<QJsonObject> AppDio::callFunctionRest(HttpClient &client, std::optional<QString> token, QString name,
                                                  QJsonObject data)
{
    const QUrl url = callableUrl(m_config.functionsBase(), name);
    try {
        const CallableAnswer answer = co_await callCallable(client, url, token, data);
        // Such an answer counts as an empty result; the line says why it was one.
        if (!answer.fault.isEmpty())
            Log::line(QStringLiteral("AppDio: Cloud function '") + name + QStringLiteral("' answered no JSON object: ") +
                      answer.fault);
        co_return QJsonObject(answer.result);
    } catch (const HttpFailure &f) {
        // A failure that has no response logs "null" as its status.
        const QString status = f.hasResponse() ? QString::number(f.status()) : QStringLiteral("null");
        Log::line(QStringLiteral("AppDio: Cloud function '") + name + QStringLiteral("' error: ") + status +
                  QLatin1Char(' ') + f.message());
        // Rethrown unchanged, so callers get the same HttpFailure. Failures of other types pass
        // through without this log line.
        throw;
    }
}

} // namespace kivo

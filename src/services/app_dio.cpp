#include "services/app_dio.h"

#include "backend/callable_functions.h"
#include "core/log.h"

namespace kivo {

AppDio::AppDio(const AppConfig &config, IdTokenProvider *tokens, QObject *parent)
    : QObject(parent), m_config(config), m_tokens(tokens)
{
}

AppDio::~AppDio() = default;

std::unique_ptr<HttpClient> AppDio::createFresh(QObject *owner)
{
    return makeHttpClient(HttpClients::backend(), owner);
}

HttpClient &AppDio::instance()
{
    if (!m_instance)
        m_instance = createFresh(this);
    return *m_instance;
}

QCoro::Task<QJsonObject> AppDio::callFunction(QString name, QJsonObject data)
{
    co_return co_await callFunctionRest(std::move(name), std::move(data));
}

AppDio::CallFunction AppDio::callFunctionValue()
{
    return [this](QString name, QJsonObject data) { return callFunction(std::move(name), std::move(data)); };
}

QCoro::Task<QJsonObject> AppDio::callFunctionRest(QString name, QJsonObject data)
{
    std::optional<QString> token;
    if (m_tokens)
        token = co_await m_tokens->getSafeIdTokenForService(false);
    // One client for every call: its connections stay open between the calls.
    HttpClient &client = instance();
    const QUrl url = callableUrl(m_config.functionsBase(), name);
    try {
        const CallableAnswer answer = co_await callCallable(client, url, token, data);
        // Such an answer counts as an empty result; the line says why it was one.
        if (!answer.fault.isEmpty())
            Log::line(QStringLiteral("AppDio: Cloud function '") + name + QStringLiteral("' answered no JSON object: ") +
                      answer.fault);
        co_return QJsonObject(answer.result);
    } catch (const HttpFailure &f) {
        const QString status = f.hasResponse() ? QString::number(f.status()) : QStringLiteral("null");
        Log::line(QStringLiteral("AppDio: Cloud function '") + name + QStringLiteral("' error: ") + status +
                  QLatin1Char(' ') + f.message());
        throw;
    }
}

} // namespace kivo

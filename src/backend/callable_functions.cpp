/*
 * Helpers for one call to a callable function: the function's URL, a JSON POST of {"data": ...}
 * with an optional bearer token, and the answer's result object together with a text on why the
 * answer is unusable.
 */
#include "backend/callable_functions.h"

namespace kivo {

QUrl callableUrl(const QString &functionsBase, const QString &name)
{
    // The name is percent-encoded as one path segment, so a slash in it cannot add a segment.
    return QUrl::fromEncoded((functionsBase + QLatin1Char('/') + encodedPathSegment(name)).toUtf8(), QUrl::StrictMode);
}

QJsonObject callableResult(const QJsonValue &answer)
{
    if (!answer.isObject())
        return {};
    const QJsonObject o = answer.toObject();
    const QJsonValue result = o.value(QStringLiteral("result"));
    // An answer without a "result" object is returned whole.
    if (result.isObject())
        return result.toObject();
    return o;
}

QString callableAnswerFault(const HttpResponse &response)
{
    if (response.body.isEmpty())
        return QStringLiteral("the body is empty");
    if (!response.isJson)
        return QStringLiteral("the body is not JSON");
    if (!response.data.isObject())
        return QStringLiteral("the body is JSON but no object");
    return {};
}

QCoro::Task<CallableAnswer> callCallable(HttpClient &client, QUrl url, std::optional<QString> token, QJsonObject data)
{
    QList<QPair<QByteArray, QByteArray>> headers;
    if (token)
        headers.append(bearerHeader(*token));
    const QJsonObject body{{QStringLiteral("data"), data}};
    const HttpResponse r = co_await client.sendJson(QByteArrayLiteral("POST"), url, body, headers);
    // The fault is empty for a JSON object answer. Otherwise the result is an empty object and the
    // fault says why.
    co_return CallableAnswer{callableResult(r.data), callableAnswerFault(r)};
}

} // namespace kivo

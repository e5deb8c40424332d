#pragma once

#include "backend/http_client.h"

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QUrl>

#include <optional>

namespace kivo {

// The address of one callable function under the functions base.
QUrl callableUrl(const QString &functionsBase, const QString &name);

// What a callable answer yields: its "result" when that is an object, else the whole
// answer when it is an object, else an empty object.
QJsonObject callableResult(const QJsonValue &answer);

// Why an answer of status 2xx yields nothing: empty when it is a JSON object, else what it
// is instead ("the body is not JSON", ...). The body itself is never named: it may
// echo what was sent.
QString callableAnswerFault(const HttpResponse &response);

struct CallableAnswer {
    QJsonObject result;
    // callableAnswerFault of the answer.
    QString fault;
};

// POSTs {"data": data} with "Content-Type: application/json" and, when a token is
// given, "Authorization: Bearer <token>". Fails with the client's HttpFailure.
QCoro::Task<CallableAnswer> callCallable(HttpClient &client, QUrl url, std::optional<QString> token, QJsonObject data);

} // namespace kivo

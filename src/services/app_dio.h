#pragma once

#include "backend/http_client.h"
#include "backend/id_token_provider.h"
#include "backend/signed_in_client.h"
#include "core/app_config.h"

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace kivo {

// The backend's HTTP clients and the calls of its callable cloud functions. One
// instance, owned by the service tree; the ID token comes from the account service.
class AppDio : public QObject {
    Q_OBJECT
public:
    using CallFunction = std::function<QCoro::Task<QJsonObject>(QString, QJsonObject)>;

    AppDio(const AppConfig &config, IdTokenProvider *tokens, QObject *parent = nullptr);
    ~AppDio() override;

    // The shared backend client, which the function calls go on.
    HttpClient &instance();
    // The signed-in calls of `owner`: the user's tokens as the function calls get them, on
    // a backend client of `owner`'s own.
    SignedInClient signedInClient(QObject *owner) const;

    // Calls the named function with `data` and completes with its result object.
    // Failures of the exchange are logged once and passed on unchanged.
    QCoro::Task<QJsonObject> callFunction(QString name, QJsonObject data);
    // callFunction as a function value, for services that hold it as one.
    CallFunction callFunctionValue();

private:
    QCoro::Task<QJsonObject> callFunctionRest(HttpClient &client, std::optional<QString> token, QString name,
                                              QJsonObject data);

    AppConfig m_config;
    IdTokenProvider *m_tokens;
    // One client for every call: its connections stay open between the calls.
    SignedInClient m_requests;
};

} // namespace kivo

#pragma once

#include "backend/http_client.h"
#include "backend/id_token_provider.h"
#include "core/app_config.h"

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

namespace kivo {

// The backend's HTTP clients and the calls of its callable cloud functions. One
// instance, owned by the service tree; the ID token comes from the account service.
class AppDio : public QObject {
    Q_OBJECT
public:
    using CallFunction = std::function<QCoro::Task<QJsonObject>(QString, QJsonObject)>;

    AppDio(const AppConfig &config, IdTokenProvider *tokens, QObject *parent = nullptr);
    ~AppDio() override;

    // A new backend client (15 s connect, send and receive) for one exchange of `owner`'s.
    static std::unique_ptr<HttpClient> createFresh(QObject *owner);
    // The shared backend client, made on first use.
    HttpClient &instance();

    // Calls the named function with `data` and completes with its result object.
    // Failures of the exchange are logged once and passed on unchanged.
    QCoro::Task<QJsonObject> callFunction(QString name, QJsonObject data);
    // callFunction as a function value, for services that hold it as one.
    CallFunction callFunctionValue();

private:
    QCoro::Task<QJsonObject> callFunctionRest(QString name, QJsonObject data);

    AppConfig m_config;
    IdTokenProvider *m_tokens;
    std::unique_ptr<HttpClient> m_instance;
};

} // namespace kivo

#pragma once

#include "core/failures.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QJsonValue>
#include <QList>
#include <QNetworkProxy>
#include <QObject>
#include <QPair>
#include <QSslConfiguration>
#include <QUrl>
#include <QUrlQuery>

#include <chrono>
#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace kivo {

// Time-outs of one client; zero means "none". They bound inactivity, not the whole
// exchange: the connect time-out runs until the connection is up, the send time-out
// between two written chunks of the body, the receive time-out from the end of the
// request between two received chunks of the answer.
struct HttpClientSettings {
    std::chrono::milliseconds connectTimeout{0};
    std::chrono::milliseconds sendTimeout{0};
    std::chrono::milliseconds receiveTimeout{0};
    // The backend must be reached directly: while connected, the system proxy points at
    // our own engine (or at the dead kill-switch address), and following it would send
    // sign-in and token traffic into the tunnel or nowhere.
    QNetworkProxy proxy{QNetworkProxy::NoProxy};
    std::optional<QSslConfiguration> ssl;
};

// The clients the app uses, each with its time-outs.
namespace HttpClients {
// Cloud functions, the shared backend client, chat requests: 15 s connect, send, receive.
HttpClientSettings backend();
// Profile document requests and the secure-token refresh: 15 s connect and receive, no send limit.
HttpClientSettings backendNoSendTimeout();
// Proxy panels: 30 s connect and receive, no send limit.
HttpClientSettings panel();
} // namespace HttpClients

struct HttpRequest {
    QByteArray method = "GET";
    QUrl url;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
};

struct HttpResponse {
    int status = 0;
    QByteArray body;
    // The decoded answer when it is JSON (object, list, ...), the text otherwise,
    // undefined when the body is empty.
    QJsonValue data;
    QList<QPair<QByteArray, QByteArray>> headers;

    QByteArray header(const QByteArray &name) const;
};

// One HTTP client. Every failure is an HttpFailure: a response outside 200-299 (kind
// BadResponse, with status and body), a time-out (by phase), or a connection error.
// Failure messages never hold the address or its query.
class HttpClient : public QObject {
    Q_OBJECT
public:
    explicit HttpClient(HttpClientSettings settings, QObject *parent = nullptr);
    ~HttpClient() override;

    QCoro::Task<HttpResponse> send(HttpRequest request);

    QCoro::Task<HttpResponse> get(QUrl url, QList<QPair<QByteArray, QByteArray>> headers = {});
    // Sends `json` as the body with "Content-Type: application/json".
    QCoro::Task<HttpResponse> sendJson(QByteArray method, QUrl url, QJsonValue json,
                                       QList<QPair<QByteArray, QByteArray>> headers = {});
    // Sends an "application/x-www-form-urlencoded" body; every name and value is fully escaped.
    QCoro::Task<HttpResponse> postForm(QUrl url, QList<QPair<QString, QString>> form,
                                       QList<QPair<QByteArray, QByteArray>> headers = {});

    const HttpClientSettings &settings() const { return m_settings; }

private:
    HttpClientSettings m_settings;
    QNetworkAccessManager *m_nam;
};

// A new client for one exchange (the caller owns it).
std::unique_ptr<HttpClient> makeHttpClient(const HttpClientSettings &settings);

// A path segment built from an id: percent-escaped. Throws AppException for an id that
// is empty, holds "/" or is "." or "..", since those would address another resource.
QString encodedPathSegment(const QString &id);

// Adds `name=value` to `url`'s query with both fully escaped.
QUrl withQueryItem(QUrl url, const QString &name, const QString &value);

// "Bearer <token>" as a header pair.
QPair<QByteArray, QByteArray> bearerHeader(const QString &token);

} // namespace kivo

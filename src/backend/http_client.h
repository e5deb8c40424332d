#pragma once

#include "core/failures.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QJsonValue>
#include <QList>
#include <QNetworkProxy>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QSslConfiguration>
#include <QUrl>
#include <QUrlQuery>

#include <chrono>
#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace kivo {

// Time-outs and bounds of one client; a zero time-out means "none". The phase time-outs
// bound inactivity: the connect time-out runs until the connection is up, the send
// time-out between two written chunks of the body, the receive time-out from the end of
// the request between two received chunks of the answer. The total time-out bounds the
// whole exchange, so that a peer trickling its answer cannot hold a request for ever.
struct HttpClientSettings {
    std::chrono::milliseconds connectTimeout{0};
    std::chrono::milliseconds sendTimeout{0};
    std::chrono::milliseconds receiveTimeout{0};
    std::chrono::milliseconds totalTimeout{std::chrono::seconds(30)};
    // The largest answer body taken; a larger one fails the request before it is kept.
    qint64 maxAnswerBytes = kDefaultMaxAnswerBytes;
    // The backend must be reached directly: while connected, the system proxy points at
    // our own engine (or at the dead kill-switch address), and following it would send
    // sign-in and token traffic into the tunnel or nowhere.
    QNetworkProxy proxy{QNetworkProxy::NoProxy};
    std::optional<QSslConfiguration> ssl;

    // Every JSON API the app speaks answers in far less.
    static constexpr qint64 kDefaultMaxAnswerBytes = 1024 * 1024;
};

// The clients the app uses, each with its time-outs.
namespace HttpClients {
// Cloud functions, the shared backend client, chat requests: 15 s connect, send, receive
// and 15 s for the whole exchange.
HttpClientSettings backend();
// Profile document requests and the secure-token refresh: 15 s connect and receive, no send
// limit, 15 s in all.
HttpClientSettings backendNoSendTimeout();
// Proxy panels: 30 s connect and receive, no send limit, 30 s in all.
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
    // Whether the body is JSON (of a JSON content type, and it parsed).
    bool isJson = false;
    QList<QPair<QByteArray, QByteArray>> headers;

    QByteArray header(const QByteArray &name) const;
};

// One HTTP client. Every failure is an HttpFailure: a response outside 200-299 (kind
// BadResponse, with status and body; redirects are never followed, so a 3xx is one too,
// and so is an answer over the size bound), a time-out (by phase), or a connection error.
// Failure messages never hold the address or its query.
//
// A request belongs to the client's owner: once the owner is gone (or the client), the
// request is dropped and its caller is never resumed, so that no answer arriving late
// runs on in a coroutine of an object that no longer exists.
class HttpClient : public QObject {
    Q_OBJECT
public:
    // `owner` null: the client owns its requests itself.
    explicit HttpClient(HttpClientSettings settings, QObject *owner = nullptr);
    ~HttpClient() override;

    QCoro::Task<HttpResponse> send(HttpRequest request);

    QCoro::Task<HttpResponse> get(QUrl url, QList<QPair<QByteArray, QByteArray>> headers = {});
    // Sends `json` as the body with "Content-Type: application/json".
    QCoro::Task<HttpResponse> sendJson(QByteArray method, QUrl url, QJsonValue json,
                                       QList<QPair<QByteArray, QByteArray>> headers = {});
    // Sends an "application/x-www-form-urlencoded" body; every name and value is fully escaped.
    QCoro::Task<HttpResponse> postForm(QUrl url, QList<QPair<QString, QString>> form,
                                       QList<QPair<QByteArray, QByteArray>> headers = {});

    // Opens a connection to `url`'s origin ahead of the requests, with their TLS
    // configuration and trust, so that the next request finds it open (handshake done);
    // nothing is sent over it, and it reports nothing. A connection that is open already
    // is reused rather than joined by another.
    void openConnection(const QUrl &url);

    const HttpClientSettings &settings() const { return m_settings; }

private:
    HttpClientSettings m_settings;
    QPointer<QObject> m_owner;
    QNetworkAccessManager *m_nam;
};

// A new client for one exchange, whose requests are `owner`'s work (the caller owns the
// client; `owner` is the object whose coroutine awaits it).
std::unique_ptr<HttpClient> makeHttpClient(const HttpClientSettings &settings, QObject *owner);

// A path segment built from an id: percent-escaped. Throws AppException for an id that
// is empty, holds "/" or is "." or "..", since those would address another resource.
QString encodedPathSegment(const QString &id);

// Adds `name=value` to `url`'s query with both fully escaped.
QUrl withQueryItem(QUrl url, const QString &name, const QString &value);

// "Bearer <token>" as a header pair.
QPair<QByteArray, QByteArray> bearerHeader(const QString &token);

} // namespace kivo

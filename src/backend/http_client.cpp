#include "backend/http_client.h"

#include <QCoro/QCoroNetworkReply>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>

using namespace std::chrono_literals;

namespace kivo {

namespace HttpClients {

HttpClientSettings backend()
{
    HttpClientSettings s;
    s.connectTimeout = 15s;
    s.sendTimeout = 15s;
    s.receiveTimeout = 15s;
    return s;
}

HttpClientSettings backendNoSendTimeout()
{
    HttpClientSettings s;
    s.connectTimeout = 15s;
    s.receiveTimeout = 15s;
    return s;
}

HttpClientSettings panel()
{
    HttpClientSettings s;
    s.connectTimeout = 30s;
    s.receiveTimeout = 30s;
    return s;
}

} // namespace HttpClients

namespace {

// Which phase an exchange is in, and which time-out fired. The signals of a reply tell
// the phases apart: nothing is written before the connection is up, and the request is
// complete once requestSent() arrives.
class PhaseWatch : public QObject {
public:
    enum class Phase { Connecting, Sending, Receiving };

    PhaseWatch(QNetworkReply *reply, const HttpClientSettings &s, bool hasBody)
        : QObject(reply), m_reply(reply), m_settings(s), m_hasBody(hasBody)
    {
        m_timer.setSingleShot(true);
        connect(&m_timer, &QTimer::timeout, this, &PhaseWatch::expired);
        connect(reply, &QNetworkReply::encrypted, this, &PhaseWatch::connected);
        connect(reply, &QNetworkReply::uploadProgress, this, [this](qint64 sent, qint64) {
            if (sent <= 0)
                return;
            if (m_phase == Phase::Connecting)
                connected();
            else if (m_phase == Phase::Sending)
                arm(m_settings.sendTimeout);
        });
        connect(reply, &QNetworkReply::requestSent, this, [this] { enter(Phase::Receiving); });
        auto received = [this] {
            if (m_phase != Phase::Receiving)
                enter(Phase::Receiving);
            else
                arm(m_settings.receiveTimeout);
        };
        connect(reply, &QNetworkReply::metaDataChanged, this, received);
        connect(reply, &QNetworkReply::readyRead, this, received);
        connect(reply, &QNetworkReply::downloadProgress, this, received);
        connect(reply, &QNetworkReply::finished, &m_timer, &QTimer::stop);
        arm(m_settings.connectTimeout);
    }

    std::optional<HttpFailure::Kind> expiredKind() const { return m_expired; }
    std::chrono::milliseconds expiredAfter() const { return m_expiredAfter; }

private:
    void connected()
    {
        if (m_phase == Phase::Connecting)
            enter(m_hasBody ? Phase::Sending : Phase::Receiving);
    }

    void enter(Phase p)
    {
        if (p <= m_phase)
            return;
        m_phase = p;
        arm(p == Phase::Sending ? m_settings.sendTimeout : m_settings.receiveTimeout);
    }

    void arm(std::chrono::milliseconds t)
    {
        if (t.count() > 0)
            m_timer.start(t);
        else
            m_timer.stop();
    }

    void expired()
    {
        switch (m_phase) {
        case Phase::Connecting:
            m_expired = HttpFailure::Kind::ConnectionTimeout;
            m_expiredAfter = m_settings.connectTimeout;
            break;
        case Phase::Sending:
            m_expired = HttpFailure::Kind::SendTimeout;
            m_expiredAfter = m_settings.sendTimeout;
            break;
        case Phase::Receiving:
            m_expired = HttpFailure::Kind::ReceiveTimeout;
            m_expiredAfter = m_settings.receiveTimeout;
            break;
        }
        if (m_reply)
            m_reply->abort();
    }

    QPointer<QNetworkReply> m_reply;
    HttpClientSettings m_settings;
    bool m_hasBody;
    Phase m_phase = Phase::Connecting;
    QTimer m_timer;
    std::optional<HttpFailure::Kind> m_expired;
    std::chrono::milliseconds m_expiredAfter{0};
};

// Our own texts: Qt's errorString() can carry the whole address, query included.
QString connectionErrorText(QNetworkReply::NetworkError e)
{
    switch (e) {
    case QNetworkReply::ConnectionRefusedError:
        return QStringLiteral("Connection refused");
    case QNetworkReply::RemoteHostClosedError:
        return QStringLiteral("Connection closed by the server before it answered");
    case QNetworkReply::HostNotFoundError:
        return QStringLiteral("Host not found");
    case QNetworkReply::TimeoutError:
        return QStringLiteral("Connection timeout");
    case QNetworkReply::SslHandshakeFailedError:
        return QStringLiteral("Connection error: TLS handshake failed");
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
        return QStringLiteral("Network unreachable");
    case QNetworkReply::ProtocolUnknownError:
    case QNetworkReply::ProtocolInvalidOperationError:
        return QStringLiteral("Connection error: invalid address");
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
        return QStringLiteral("Connection error: proxy unreachable");
    default:
        return QStringLiteral("Connection error (network error %1)").arg(int(e));
    }
}

QJsonValue decodeBody(const QByteArray &body, const QByteArray &contentType)
{
    if (body.isEmpty())
        return QJsonValue(QJsonValue::Undefined);
    if (contentType.toLower().contains("json")) {
        QJsonParseError err{};
        // Wrapping lets scalars ("text", 12) decode as well as objects and lists.
        const QJsonDocument doc = QJsonDocument::fromJson("[" + body + "]", &err);
        if (err.error == QJsonParseError::NoError && doc.isArray() && doc.array().size() == 1)
            return doc.array().at(0);
    }
    return QJsonValue(QString::fromUtf8(body));
}

QString msText(std::chrono::milliseconds ms)
{
    return QString::number(ms.count());
}

} // namespace

QByteArray HttpResponse::header(const QByteArray &name) const
{
    for (const auto &h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    }
    return {};
}

HttpClient::HttpClient(HttpClientSettings settings, QObject *parent)
    : QObject(parent), m_settings(std::move(settings)), m_nam(new QNetworkAccessManager(this))
{
    m_nam->setProxy(m_settings.proxy);
}

HttpClient::~HttpClient()
{
    // A request that fails inside one of its reply's own signals (a time-out's abort, an
    // error) resumes the awaiting coroutine right there; when that coroutine owns this
    // client, deleting the manager now would free the reply under Qt's running code.
    // Replies still under way stay unanswered, as they were when deleted at once; so does
    // one that has finished but whose finished signal is still queued, or it would resume
    // a coroutine of this client's owner after the owner is gone.
    for (QNetworkReply *reply : m_nam->findChildren<QNetworkReply *>())
        QObject::disconnect(reply, nullptr, nullptr, nullptr);
    m_nam->setParent(nullptr);
    m_nam->deleteLater();
}

QCoro::Task<HttpResponse> HttpClient::send(HttpRequest request)
{
    if (!request.url.isValid() || request.url.host().isEmpty())
        throw HttpFailure(HttpFailure::Kind::ConnectionError, QStringLiteral("Connection error: invalid address"));

    QNetworkRequest nr(request.url);
    for (const auto &h : request.headers)
        nr.setRawHeader(h.first, h.second);
    if (m_settings.ssl)
        nr.setSslConfiguration(*m_settings.ssl);

    const bool hasBody = !request.body.isEmpty();
    // Without a body no upload device: with an empty one Qt never reports the request as sent.
    QNetworkReply *reply = hasBody ? m_nam->sendCustomRequest(nr, request.method, request.body)
                                   : m_nam->sendCustomRequest(nr, request.method, static_cast<QIODevice *>(nullptr));
    auto *watch = new PhaseWatch(reply, m_settings, hasBody);
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> guard(reply, [](QNetworkReply *r) { r->deleteLater(); });

    co_await reply;

    if (const auto kind = watch->expiredKind()) {
        const QString after = msText(watch->expiredAfter());
        switch (*kind) {
        case HttpFailure::Kind::ConnectionTimeout:
            throw HttpFailure(*kind, QStringLiteral("Connection timeout: no connection within %1 ms").arg(after));
        case HttpFailure::Kind::SendTimeout:
            throw HttpFailure(*kind, QStringLiteral("Send timeout: the request was not sent within %1 ms").arg(after));
        default:
            throw HttpFailure(*kind, QStringLiteral("Receive timeout: no answer within %1 ms").arg(after));
        }
    }

    const QVariant statusAttr = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!statusAttr.isValid()) {
        if (reply->error() == QNetworkReply::OperationCanceledError)
            throw HttpFailure(HttpFailure::Kind::Cancelled, QStringLiteral("Request cancelled"));
        throw HttpFailure(HttpFailure::Kind::ConnectionError, connectionErrorText(reply->error()));
    }

    HttpResponse response;
    response.status = statusAttr.toInt();
    response.body = reply->readAll();
    for (const auto &h : reply->rawHeaderPairs())
        response.headers.append(h);
    response.data = decodeBody(response.body, reply->header(QNetworkRequest::ContentTypeHeader).toByteArray());

    if (response.status < 200 || response.status > 299)
        throw HttpFailure(HttpFailure::Kind::BadResponse,
                          QStringLiteral("Bad response: status code %1").arg(response.status), response.status,
                          response.body);
    co_return response;
}

QCoro::Task<HttpResponse> HttpClient::get(QUrl url, QList<QPair<QByteArray, QByteArray>> headers)
{
    HttpRequest request;
    request.url = std::move(url);
    request.headers = std::move(headers);
    co_return co_await send(std::move(request));
}

QCoro::Task<HttpResponse> HttpClient::sendJson(QByteArray method, QUrl url, QJsonValue json,
                                               QList<QPair<QByteArray, QByteArray>> headers)
{
    headers.emplaceBack(QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json"));
    QByteArray body;
    if (json.isObject())
        body = QJsonDocument(json.toObject()).toJson(QJsonDocument::Compact);
    else if (json.isArray())
        body = QJsonDocument(json.toArray()).toJson(QJsonDocument::Compact);
    HttpRequest request{std::move(method), std::move(url), std::move(headers), std::move(body)};
    co_return co_await send(std::move(request));
}

QCoro::Task<HttpResponse> HttpClient::postForm(QUrl url, QList<QPair<QString, QString>> form,
                                               QList<QPair<QByteArray, QByteArray>> headers)
{
    QByteArray body;
    for (const auto &item : form) {
        if (!body.isEmpty())
            body += '&';
        body += QUrl::toPercentEncoding(item.first) + '=' + QUrl::toPercentEncoding(item.second);
    }
    headers.emplaceBack(QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/x-www-form-urlencoded"));
    HttpRequest request{QByteArrayLiteral("POST"), std::move(url), std::move(headers), std::move(body)};
    co_return co_await send(std::move(request));
}

std::unique_ptr<HttpClient> makeHttpClient(const HttpClientSettings &settings)
{
    return std::make_unique<HttpClient>(settings);
}

QString encodedPathSegment(const QString &id)
{
    if (id.isEmpty() || id.contains(QLatin1Char('/')) || id == QLatin1String(".") || id == QLatin1String(".."))
        throw AppException(QStringLiteral("Invalid id for a path segment"));
    return QString::fromLatin1(QUrl::toPercentEncoding(id));
}

QUrl withQueryItem(QUrl url, const QString &name, const QString &value)
{
    QString q = url.query(QUrl::FullyEncoded);
    if (!q.isEmpty())
        q += QLatin1Char('&');
    q += QString::fromLatin1(QUrl::toPercentEncoding(name)) + QLatin1Char('=') +
         QString::fromLatin1(QUrl::toPercentEncoding(value));
    url.setQuery(q, QUrl::StrictMode);
    return url;
}

QPair<QByteArray, QByteArray> bearerHeader(const QString &token)
{
    return {"Authorization", "Bearer " + token.toUtf8()};
}

} // namespace kivo

#include "backend/http_client.h"

#include "core/timing.h"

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

#include <coroutine>

using namespace std::chrono_literals;

namespace kivo {

namespace HttpClients {

HttpClientSettings backend()
{
    HttpClientSettings s;
    s.connectTimeout = 15s;
    s.sendTimeout = 15s;
    s.receiveTimeout = 15s;
    s.totalTimeout = 15s;
    return s;
}

HttpClientSettings backendNoSendTimeout()
{
    HttpClientSettings s;
    s.connectTimeout = 15s;
    s.receiveTimeout = 15s;
    s.totalTimeout = 15s;
    return s;
}

HttpClientSettings panel()
{
    HttpClientSettings s;
    s.connectTimeout = 30s;
    s.receiveTimeout = 30s;
    s.totalTimeout = 30s;
    return s;
}

} // namespace HttpClients

namespace {

// Which phase an exchange is in, which time-out fired, and whether the answer grew past
// its bound. The signals of a reply tell the phases apart: nothing is written before the
// connection is up, and the request is complete once requestSent() arrives.
class PhaseWatch : public QObject {
public:
    enum class Phase { Connecting, Sending, Receiving };

    PhaseWatch(QNetworkReply *reply, const HttpClientSettings &s, bool hasBody)
        : QObject(reply), m_reply(reply), m_settings(s), m_hasBody(hasBody)
    {
        m_timer.setSingleShot(true);
        connect(&m_timer, &QTimer::timeout, this, &PhaseWatch::expired);
        m_total.setSingleShot(true);
        connect(&m_total, &QTimer::timeout, this, [this] {
            m_whole = true;
            expired();
        });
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
            checkSize();
        };
        connect(reply, &QNetworkReply::metaDataChanged, this, received);
        connect(reply, &QNetworkReply::readyRead, this, received);
        connect(reply, &QNetworkReply::downloadProgress, this, received);
        connect(reply, &QNetworkReply::finished, &m_timer, &QTimer::stop);
        connect(reply, &QNetworkReply::finished, &m_total, &QTimer::stop);
        arm(m_settings.connectTimeout);
        if (m_settings.totalTimeout.count() > 0)
            m_total.start(m_settings.totalTimeout);
    }

    std::optional<HttpFailure::Kind> expiredKind() const { return m_expired; }
    std::chrono::milliseconds expiredAfter() const { return m_expiredAfter; }
    // The whole exchange took too long, rather than one of its phases.
    bool wholeExpired() const { return m_whole; }
    bool tooLarge() const { return m_tooLarge; }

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

    // Checked as the answer comes in, so that an oversized one is dropped before it is
    // held whole: by its announced length first, then by what has arrived.
    void checkSize()
    {
        if (!m_reply || m_tooLarge || m_expired || m_settings.maxAnswerBytes <= 0)
            return;
        const QVariant length = m_reply->header(QNetworkRequest::ContentLengthHeader);
        if ((length.isValid() && length.toLongLong() > m_settings.maxAnswerBytes) ||
            m_reply->bytesAvailable() > m_settings.maxAnswerBytes) {
            m_tooLarge = true;
            m_timer.stop();
            m_total.stop();
            m_reply->abort();
        }
    }

    void expired()
    {
        if (m_expired || m_tooLarge)
            return;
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
        if (m_whole)
            m_expiredAfter = m_settings.totalTimeout;
        m_timer.stop();
        m_total.stop();
        if (m_reply)
            m_reply->abort();
    }

    QPointer<QNetworkReply> m_reply;
    HttpClientSettings m_settings;
    bool m_hasBody;
    Phase m_phase = Phase::Connecting;
    QTimer m_timer;
    QTimer m_total;
    std::optional<HttpFailure::Kind> m_expired;
    std::chrono::milliseconds m_expiredAfter{0};
    bool m_whole = false;
    bool m_tooLarge = false;
};

// Resumes the request's coroutine when its reply has finished, but only while `context`
// (the request's owner) lives: once it is gone the connection goes with it and the
// coroutine is dropped instead of resumed.
struct ReplyFinished {
    QNetworkReply *reply;
    QObject *context;

    bool await_ready() const noexcept { return reply->isFinished(); }
    void await_suspend(std::coroutine_handle<> h) const
    {
        QObject::connect(reply, &QNetworkReply::finished, context, [h] { h.resume(); }, Qt::SingleShotConnection);
    }
    void await_resume() const noexcept {}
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

// Whether the transfer of an answer whose status line arrived broke off before the answer
// was whole: the connection closed short of its length or last chunk, a body that breaks
// its coding, a network failure. The errors Qt derives from an error status (404 ->
// ContentNotFoundError, ...) are not among these.
bool transferBroke(QNetworkReply::NetworkError e)
{
    return (e > QNetworkReply::NoError && e <= QNetworkReply::UnknownNetworkError) ||
           e == QNetworkReply::ProxyConnectionClosedError || e == QNetworkReply::ProtocolFailure;
}

QString cutShortText(int status, const QString &why)
{
    return QStringLiteral("Connection error: the answer was cut short (status %1): %2").arg(status).arg(why);
}

QString cutShortText(QNetworkReply::NetworkError e, int status)
{
    switch (e) {
    case QNetworkReply::RemoteHostClosedError:
        return cutShortText(status, QStringLiteral("the connection closed before it was complete"));
    case QNetworkReply::ProtocolFailure:
        return cutShortText(status, QStringLiteral("its body is malformed"));
    default:
        return cutShortText(status, QStringLiteral("network error %1").arg(int(e)));
    }
}

QJsonValue decodeBody(const QByteArray &body, const QByteArray &contentType, bool *isJson)
{
    *isJson = false;
    if (body.isEmpty())
        return QJsonValue(QJsonValue::Undefined);
    if (contentType.toLower().contains("json")) {
        QJsonParseError err{};
        // Wrapping lets scalars ("text", 12) decode as well as objects and lists.
        const QJsonDocument doc = QJsonDocument::fromJson("[" + body + "]", &err);
        if (err.error == QJsonParseError::NoError && doc.isArray() && doc.array().size() == 1) {
            *isJson = true;
            return doc.array().at(0);
        }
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

HttpClient::HttpClient(HttpClientSettings settings, QObject *owner)
    : m_settings(std::move(settings)), m_owner(owner), m_nam(new QNetworkAccessManager(this))
{
    m_nam->setProxy(m_settings.proxy);
    // None of the services we speak to redirects; following one would carry the request's
    // token to whatever origin the answer names.
    m_nam->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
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
    const timing::Step step("request", [&request] {
        return QString::fromLatin1(request.method) + QLatin1Char(' ') + request.url.path();
    });

    QNetworkRequest nr(request.url);
    for (const auto &h : request.headers)
        nr.setRawHeader(h.first, h.second);
    nr.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    if (m_settings.ssl)
        nr.setSslConfiguration(*m_settings.ssl);

    const bool hasBody = !request.body.isEmpty();
    // Without a body no upload device: with an empty one Qt never reports the request as sent.
    QNetworkReply *reply = hasBody ? m_nam->sendCustomRequest(nr, request.method, request.body)
                                   : m_nam->sendCustomRequest(nr, request.method, static_cast<QIODevice *>(nullptr));
    auto *watch = new PhaseWatch(reply, m_settings, hasBody);
    // Later, not now: this may run inside one of the reply's own signals.
    struct ReplyGuard {
        QPointer<QNetworkReply> reply;
        ~ReplyGuard()
        {
            if (reply)
                reply->deleteLater();
        }
    } guard{reply};

    QObject *owner = m_owner ? m_owner.data() : this;
    if (m_owner) {
        // The owner going first ends the exchange without a word to anyone: the reply's
        // signals are cut, and deleting it stops the request (an abort would still report).
        connect(m_owner, &QObject::destroyed, reply, [reply] {
            QObject::disconnect(reply, nullptr, nullptr, nullptr);
            reply->deleteLater();
        });
    }
    co_await ReplyFinished{reply, owner};

    if (const auto kind = watch->expiredKind()) {
        const QString after = msText(watch->expiredAfter());
        switch (*kind) {
        case HttpFailure::Kind::ConnectionTimeout:
            throw HttpFailure(*kind, QStringLiteral("Connection timeout: no connection within %1 ms").arg(after));
        case HttpFailure::Kind::SendTimeout:
            throw HttpFailure(*kind, QStringLiteral("Send timeout: the request was not sent within %1 ms").arg(after));
        default:
            if (watch->wholeExpired())
                throw HttpFailure(*kind, QStringLiteral("Receive timeout: the answer was not complete within %1 ms").arg(after));
            throw HttpFailure(*kind, QStringLiteral("Receive timeout: no answer within %1 ms").arg(after));
        }
    }

    const QVariant statusAttr = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (watch->tooLarge())
        throw HttpFailure(HttpFailure::Kind::BadResponse,
                          QStringLiteral("Bad response: the answer is larger than %1 bytes").arg(m_settings.maxAnswerBytes),
                          statusAttr.toInt());
    if (!statusAttr.isValid()) {
        if (reply->error() == QNetworkReply::OperationCanceledError)
            throw HttpFailure(HttpFailure::Kind::Cancelled, QStringLiteral("Request cancelled"));
        throw HttpFailure(HttpFailure::Kind::ConnectionError, connectionErrorText(reply->error()));
    }

    // Only part of the answer came: taken, it would pass for the whole (a prefix may even
    // be valid JSON), so it fails as the connection did, whatever the status said.
    if (transferBroke(reply->error()))
        throw HttpFailure(HttpFailure::Kind::ConnectionError, cutShortText(reply->error(), statusAttr.toInt()));

    HttpResponse response;
    response.status = statusAttr.toInt();
    response.body = reply->readAll();
    // Qt's reader may also finish an answer whose connection closed mid-body as if it were
    // whole, reporting nothing: short of the length it announced, it is cut all the same.
    // (Qt drops the length of a compressed answer; there its own report is all we have.)
    const QVariant announced = reply->header(QNetworkRequest::ContentLengthHeader);
    if (announced.isValid() && announced.toLongLong() > response.body.size())
        throw HttpFailure(HttpFailure::Kind::ConnectionError,
                          cutShortText(response.status, QStringLiteral("%1 of %2 bytes arrived")
                                                            .arg(response.body.size())
                                                            .arg(announced.toLongLong())));
    for (const auto &h : reply->rawHeaderPairs())
        response.headers.append(h);
    response.data =
        decodeBody(response.body, reply->header(QNetworkRequest::ContentTypeHeader).toByteArray(), &response.isJson);

    // The target of a redirect is not named: it may carry a query of its own.
    if (response.status >= 300 && response.status <= 399)
        throw HttpFailure(HttpFailure::Kind::BadResponse,
                          QStringLiteral("Redirect refused: status code %1").arg(response.status), response.status,
                          response.body);
    if (response.status < 200 || response.status > 299)
        throw HttpFailure(HttpFailure::Kind::BadResponse,
                          QStringLiteral("Bad response: status code %1").arg(response.status), response.status,
                          response.body);
    co_return response;
}

void HttpClient::openConnection(const QUrl &url)
{
    if (!url.isValid() || url.host().isEmpty())
        return;
    if (url.scheme() != QLatin1String("https")) {
        m_nam->connectToHost(url.host(), quint16(url.port(80)));
        return;
    }
    QSslConfiguration ssl = m_settings.ssl.value_or(QSslConfiguration::defaultConfiguration());
    // As a request offers them: a connection opened for HTTP/1.1 alone would not be the
    // one a request that may speak HTTP/2 looks for.
    ssl.setAllowedNextProtocols({QSslConfiguration::ALPNProtocolHTTP2, QSslConfiguration::NextProtocolHttp1_1});
    m_nam->connectToHostEncrypted(url.host(), quint16(url.port(443)), ssl);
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

std::unique_ptr<HttpClient> makeHttpClient(const HttpClientSettings &settings, QObject *owner)
{
    return std::make_unique<HttpClient>(settings, owner);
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

/*
 * Serves the callable functions over plain HTTP on 127.0.0.1. Each request goes through handle,
 * which logs the call, applies the protocol and token checks, and then answers either from that
 * function's script queue or from run's built-in behaviour. The route lambda writes the answer at
 * once, or, when setAnswerDelay gave the function a delay, counts it in m_pending and writes it
 * later from a timer. Scripts, accepted tokens, created and paid transactions and the call log are
 * shared across calls and persist until cleared, so tests set them up before the client calls.
 * port and baseUrl mean nothing until start has succeeded.
 */
#include "peers/functions_peer.h"

#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

namespace kivo::test {

namespace {

QByteArray json(const QJsonObject &o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// Success answers always carry HTTP 200 with the value wrapped as {"result": value}, whatever the
// value's JSON type.
FunctionsPeer::Answer resultAnswer(const QJsonValue &result)
{
    QJsonObject o;
    o.insert(QStringLiteral("result"), result);
    return {200, json(o), "application/json"};
}

// Methods outside these five collapse to "OTHER", which handle then refuses with 400 like any
// other non-POST request.
QByteArray methodName(QHttpServerRequest::Method m)
{
    switch (m) {
    case QHttpServerRequest::Method::Get: return "GET";
    case QHttpServerRequest::Method::Post: return "POST";
    case QHttpServerRequest::Method::Put: return "PUT";
    case QHttpServerRequest::Method::Delete: return "DELETE";
    case QHttpServerRequest::Method::Patch: return "PATCH";
    default: return "OTHER";
    }
}

bool isInteger(const QJsonValue &v)
{
    // True only for numbers the JSON parser kept as integers: 3 passes, while 3.5, "3" and null
    // fail.
    return v.isDouble() && v.toVariant().typeId() == QMetaType::LongLong;
}

} // namespace

// Outside the anonymous namespace and declared in the header, so tests can build the exact error
// body they expect to see.
FunctionsPeer::Answer callableError(int httpStatus, const QString &status, const QString &message)
{
    const QJsonObject o{{QStringLiteral("error"),
                         QJsonObject{{QStringLiteral("status"), status}, {QStringLiteral("message"), message}}}};
    return {httpStatus, json(o), "application/json"};
}

FunctionsPeer::FunctionsPeer()
{
    // The default answer of getPublicConfig. setPublicConfig replaces it whole, and run returns it
    // unchanged.
    m_publicConfig = QJsonObject{
        {QStringLiteral("free_limit_gb"), 10},
        {QStringLiteral("subscription_price"), 149},
        {QStringLiteral("is_maintenance"), false},
        {QStringLiteral("server_ips"), QJsonArray{QStringLiteral("127.0.0.1")}},
        {QStringLiteral("marzban_servers"), QJsonArray{QJsonObject{{QStringLiteral("name"), QStringLiteral("Local")},
                                                                    {QStringLiteral("url"), QStringLiteral("http://127.0.0.1:1")}}}},
    };
}

FunctionsPeer::~FunctionsPeer() = default;

bool FunctionsPeer::start()
{
    m_server = std::make_unique<QHttpServer>();
    // The path segment becomes the function name, so POST /getPublicConfig arrives with name
    // "getPublicConfig".
    m_server->route(QStringLiteral("/<arg>"), [this](const QString &name, const QHttpServerRequest &req,
                                                     QHttpServerResponder &&responder) {
        const Answer a = handle(name, methodName(req.method()), req.value("Authorization"), req.value("Content-Type"),
                                req.body());
        // A function with no entry in m_delays, or with a zero or negative delay, is answered
        // synchronously.
        const auto delay = m_delays.value(name, std::chrono::milliseconds(0));
        if (delay.count() <= 0) {
            responder.write(a.body, a.contentType, QHttpServerResponder::StatusCode(a.status));
            return;
        }
        // A slow function: the answer leaves later, from the event loop.
        ++m_pending[name];
        auto held = std::make_shared<QHttpServerResponder>(std::move(responder));
        // The server deletes the connection when the client closes it meanwhile: that
        // client gets no answer, as from a real server.
        const QPointer<QTcpSocket> connection(held->socket());
        // The timer is parented to the peer, so destroying the peer cancels it. The pending count
        // drops even when the client has gone and nothing is written.
        QTimer::singleShot(delay, this, [this, held, connection, a, name] {
            --m_pending[name];
            if (connection)
                held->write(a.body, a.contentType, QHttpServerResponder::StatusCode(a.status));
        });
    });
    // Port 0 lets the system choose a free port. A return of 0 means listening failed, and start
    // reports that as false.
    m_port = m_server->listen(QHostAddress::LocalHost, 0);
    return m_port != 0;
}

QString FunctionsPeer::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_port);
}

void FunctionsPeer::script(const QString &name, const Answer &answer, int times)
{
    // Each function has a FIFO queue. handle serves the front entry until its count runs out, then
    // moves to the next one.
    m_scripts[name].append(Scripted{answer, times});
}

void FunctionsPeer::scriptResult(const QString &name, const QJsonValue &result, int times)
{
    script(name, resultAnswer(result), times);
}

void FunctionsPeer::scriptError(const QString &name, int httpStatus, const QString &status, const QString &message,
                                int times)
{
    script(name, callableError(httpStatus, status, message), times);
}

QList<FunctionsPeer::Call> FunctionsPeer::callsOf(const QString &name) const
{
    // Filters the log in arrival order. Refused and scripted calls are included because handle
    // records every call.
    QList<Call> out;
    for (const Call &c : m_calls) {
        if (c.name == name)
            out << c;
    }
    return out;
}

FunctionsPeer::Answer FunctionsPeer::handle(const QString &name, const QByteArray &method,
                                            const QByteArray &authorization, const QByteArray &contentType,
                                            const QByteArray &body)
{
    // The call is recorded before any check, so malformed or unauthenticated calls still show in
    // calls(). data is Undefined when the body is not an object with "data".
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &err);
    const QJsonValue data = doc.object().value(QStringLiteral("data"));
    m_calls.append(Call{name, authorization, data, body, contentType});

    // The callable protocol's own checks come before any function code.
    if (method != "POST" || !contentType.startsWith("application/json") || err.error != QJsonParseError::NoError ||
        !doc.isObject() || !doc.object().contains(QStringLiteral("data")))
        return callableError(400, QStringLiteral("INVALID_ARGUMENT"), QStringLiteral("Bad Request"));
    // A missing header passes this step. A present one must be "Bearer <token>" with a known token
    // unless acceptAnyToken is on, so "Basic x" or an unknown bearer gets 401.
    const bool hasAuth = !authorization.isEmpty();
    if (hasAuth) {
        const QByteArray prefix = "Bearer ";
        const QString token = QString::fromUtf8(authorization.mid(prefix.size()));
        if (!authorization.startsWith(prefix) || (!m_acceptAny && !m_tokens.contains(token)))
            return callableError(401, QStringLiteral("UNAUTHENTICATED"), QStringLiteral("Unauthenticated"));
    }

    // Scripts come after the token checks but before the tokenless-call refusal, so a scripted
    // answer reaches tokenless calls of any function. With times 2, the first call leaves 1 and
    // the second removes the entry; with times -1 the entry stays.
    auto it = m_scripts.find(name);
    if (it != m_scripts.end() && !it->isEmpty()) {
        Scripted &s = it->first();
        const Answer a = s.answer;
        if (s.times > 0 && --s.times == 0)
            it->removeFirst();
        return a;
    }

    // Only getPublicConfig runs without a token. Every other function needs one here.
    if (name != QLatin1String("getPublicConfig") && !hasAuth)
        return callableError(401, QStringLiteral("UNAUTHENTICATED"), QStringLiteral("The function must be called while authenticated."));
    return run(name, data);
}

FunctionsPeer::Answer FunctionsPeer::run(const QString &name, const QJsonValue &data)
{
    // A data value that is not an object becomes an empty object, so every argument check below
    // fails with 400.
    const QJsonObject d = data.toObject();
    const auto badArgument = [] {
        return callableError(400, QStringLiteral("INVALID_ARGUMENT"), QStringLiteral("Invalid arguments"));
    };
    if (name == QLatin1String("getPublicConfig"))
        return resultAnswer(m_publicConfig);
    if (name == QLatin1String("getMarzbanToken")) {
        // serverIndex 2 yields "panel-admin-token-2"; 2.5 or "2" gets 400 INVALID_ARGUMENT
        // instead.
        if (!isInteger(d.value(QStringLiteral("serverIndex"))))
            return badArgument();
        return resultAnswer(QJsonObject{
            {QStringLiteral("token"), QStringLiteral("panel-admin-token-%1").arg(d.value(QStringLiteral("serverIndex")).toInteger())}});
    }
    if (name == QLatin1String("getMarzbanServerLoad")) {
        if (!isInteger(d.value(QStringLiteral("serverIndex"))))
            return badArgument();
        return resultAnswer(QJsonObject{{QStringLiteral("load"), 42}});
    }
    if (name == QLatin1String("syncRemnawaveUser")) {
        // The limit is echoed back, except that 0 is answered as null. username becomes part of
        // the single returned link.
        const QJsonValue limit = d.value(QStringLiteral("trafficLimitBytes"));
        if (!isInteger(d.value(QStringLiteral("serverIndex"))) || !d.value(QStringLiteral("username")).isString() ||
            !isInteger(limit))
            return badArgument();
        const QString user = d.value(QStringLiteral("username")).toString();
        return resultAnswer(QJsonObject{
            {QStringLiteral("links"), QJsonArray{QStringLiteral("vless://%1@127.0.0.1:443?type=tcp#remnawave").arg(user)}},
            {QStringLiteral("used_traffic"), 1048576},
            {QStringLiteral("data_limit"), limit.toInteger() == 0 ? QJsonValue(QJsonValue::Null) : limit},
            {QStringLiteral("status"), QStringLiteral("ACTIVE")},
        });
    }
    if (name == QLatin1String("createPlategaPayment")) {
        // Ids run "tx-1", "tx-2", … in creation order. The returned URL points at this peer's
        // port.
        const QString id = QStringLiteral("tx-%1").arg(m_nextTransaction++);
        m_created.insert(id);
        return resultAnswer(QJsonObject{{QStringLiteral("transactionId"), id},
                                        {QStringLiteral("url"), QStringLiteral("http://127.0.0.1:%1/pay/%2").arg(m_port).arg(id)}});
    }
    if (name == QLatin1String("checkPlategaPayment")) {
        const QString id = d.value(QStringLiteral("transactionId")).toString();
        // Only ids this peer created are known. markPaid on an id that was never created still
        // yields 404, and a created but unpaid id yields success false.
        if (!m_created.contains(id))
            return callableError(404, QStringLiteral("NOT_FOUND"), QStringLiteral("Payment not found"));
        return resultAnswer(QJsonObject{{QStringLiteral("success"), m_paid.contains(id)}});
    }
    // Unknown names get an HTML 404 instead of a callable error body, so the client sees a body
    // that is not JSON.
    return {404, "<html><body>Page not found</body></html>", "text/html"};
}

} // namespace kivo::test

/*
 * Imitates the panel's admin API over HTTPS on 127.0.0.1. start issues two fresh CAs and a server
 * certificate with the openssl tool in a temporary directory, computes the key pin, and then
 * listens with that certificate. handleRequest logs each request, reviews all accounts, and
 * answers from the first matching script or from route. route dispatches to the token endpoint,
 * user creation, reading, modification or reset, checking path, bearer token and body in that
 * order. Answers go out through the responder, or through writeRaw when they need a cut, a trickle
 * or extra headers. While holding is on they are queued until releaseAnswers.
 */
#include "panel/panel_peer.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaEnum>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>
#include <QUuid>

#include <utility>

namespace kivo::test {

namespace {

QByteArray json(const QJsonObject &o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

PanelPeer::Answer detail(int status, const QString &text)
{
    // FastAPI-style error body {"detail": text}, sent with the status given.
    return {status, json(QJsonObject{{QStringLiteral("detail"), text}})};
}

// A validation error as Marzban answers it: its handler turns FastAPI's list of errors
// into an object of the last element of each error's location and its message
// (pydantic 1's wording).
PanelPeer::Answer invalid(const QStringList &loc, const QString &msg)
{
    // Needs a non-empty loc. {"body","username"} becomes {"detail":{"username": msg}} with status
    // 422.
    return {422, json(QJsonObject{{QStringLiteral("detail"), QJsonObject{{loc.last(), msg}}}})};
}

bool isInteger(const QJsonValue &v)
{
    return v.isDouble() && v.toVariant().typeId() == QMetaType::LongLong;
}

// "data_limit" is an optional integer of at least 0.
std::optional<QString> badLimit(const QJsonValue &limit)
{
    // Absent or null means no limit and is accepted. 5 passes, -1 gets the "greater than or equal
    // to 0" message, and 1.5 is not an integer.
    if (limit.isUndefined() || limit.isNull())
        return std::nullopt;
    if (!isInteger(limit))
        return QStringLiteral("value is not a valid integer");
    if (limit.toInteger() < 0)
        return QStringLiteral("ensure this value is greater than or equal to 0");
    return std::nullopt;
}

QByteArray methodName(QHttpServerRequest::Method m)
{
    // The Qt enum key upper-cased, so Method::Put becomes "PUT". This is compared byte for byte
    // with scripted methods.
    return QByteArray(QMetaEnum::fromType<QHttpServerRequest::Method>().valueToKey(int(m))).toUpper();
}

bool run(const QString &program, const QStringList &args, QString *error)
{
    QProcess p;
    p.start(program, args);
    // Fails if the program does not finish within 30 seconds, crashes or exits non-zero. The error
    // names the program, its first argument (the openssl subcommand) and its stderr.
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        if (error)
            *error = program + QStringLiteral(" ") + args.value(0) + QStringLiteral(" failed: ") +
                     QString::fromUtf8(p.readAllStandardError());
        return false;
    }
    return true;
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    // An empty array when the file cannot be opened. For the certificate and key that surfaces as
    // the null check in start.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

QJsonValue PanelPeer::Request::json() const
{
    // Bodies that are neither an object nor an array, including empty or malformed ones, give
    // Undefined.
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    if (doc.isObject())
        return doc.object();
    if (doc.isArray())
        return doc.array();
    return QJsonValue(QJsonValue::Undefined);
}

PanelPeer::PanelPeer() = default;
PanelPeer::~PanelPeer() = default;

bool PanelPeer::start(QString *error, Certificate certificate)
{
    // Each start gets a new directory. Replacing the unique_ptr drops the previous QTemporaryDir,
    // which removes its files by default.
    m_dir = std::make_unique<QTemporaryDir>();
    const QString d = m_dir->path() + QLatin1Char('/');
    const QString openssl = QStringLiteral("openssl");
    const bool rsa = m_keys == Keys::Rsa;
    // -nodes leaves the keys unencrypted, so openssl ca and QSslKey read them without a
    // passphrase. The key type must match the QSsl algorithm chosen when loading the key.
    const QStringList newKey = rsa ? QStringList{QStringLiteral("-newkey"), QStringLiteral("rsa:2048"), QStringLiteral("-nodes")}
                                   : QStringList{QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                                                 QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
    const bool foreign = certificate == Certificate::Foreign;
    QFile ext(d + QStringLiteral("server.ext"));
    if (!ext.open(QIODevice::WriteOnly))
        return false;
    ext.write("basicConstraints=critical,CA:FALSE\n"
              "keyUsage=critical,digitalSignature\n"
              "extendedKeyUsage=serverAuth\n");
    // A foreign certificate chains to the right CA but names another host, so it fails hostname
    // checks against 127.0.0.1.
    ext.write(foreign ? "subjectAltName=DNS:panel.other.invalid\n" : "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    ext.close();
    // The signing CA's minimal configuration: `openssl ca` sets the validity dates.
    QFile caConfig(d + QStringLiteral("ca.cnf"));
    QFile index(d + QStringLiteral("index.txt"));
    QFile serial(d + QStringLiteral("serial"));
    // openssl ca needs an existing, empty index database and a serial file, which starts at 01.
    if (!caConfig.open(QIODevice::WriteOnly) || !index.open(QIODevice::WriteOnly) || !serial.open(QIODevice::WriteOnly))
        return false;
    index.close();
    caConfig.write("[ca]\ndefault_ca = panel\n[panel]\ndatabase = " + d.toUtf8() + "index.txt\nnew_certs_dir = " +
                   d.toUtf8() + "\nserial = " + d.toUtf8() +
                   "serial\ndefault_md = sha256\npolicy = any\nunique_subject = no\n[any]\ncommonName = supplied\n");
    caConfig.close();
    serial.write("01\n");
    serial.close();
    // GeneralizedTime as openssl ca takes it: yyyyMMddHHmmss in UTC followed by "Z".
    const auto asn1 = [](const QDateTime &t) { return t.toString(QStringLiteral("yyyyMMddHHmmss")) + u'Z'; };
    // Self-signed for 2 days with CA:TRUE and keyCertSign. Only the first CA signs the server
    // certificate; the other one is only exposed through otherCaFile.
    const auto makeCa = [&](const QString &file, const QString &keyFile, const QString &subject) {
        return run(openssl,
                   QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + newKey +
                       QStringList{QStringLiteral("-keyout"), keyFile, QStringLiteral("-out"), file, QStringLiteral("-days"),
                                   QStringLiteral("2"), QStringLiteral("-subj"), subject, QStringLiteral("-addext"),
                                   QStringLiteral("basicConstraints=critical,CA:TRUE"), QStringLiteral("-addext"),
                                   QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")},
                   error);
    };
    if (!makeCa(caFile(), d + QStringLiteral("ca.key"), QStringLiteral("/CN=Kivo test panel CA")) ||
        !makeCa(otherCaFile(), d + QStringLiteral("other-ca.key"), QStringLiteral("/CN=Kivo test other CA")) ||
        !run(openssl,
             QStringList{QStringLiteral("req")} + newKey +
                 QStringList{QStringLiteral("-keyout"), d + QStringLiteral("server.key"), QStringLiteral("-out"),
                             d + QStringLiteral("server.csr"), QStringLiteral("-subj"),
                             foreign ? QStringLiteral("/CN=panel.other.invalid") : QStringLiteral("/CN=localhost")},
             error))
        return false;
    // Valid from now, inside the CA's own validity; or ended yesterday.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const bool expired = certificate == Certificate::Expired;
    // Expired runs from 3 days ago to 1 day ago. Otherwise it runs from now to now+1 day, which
    // lies inside the 2-day CA validity.
    const QDateTime notBefore = expired ? now.addDays(-3) : now;
    const QDateTime notAfter = expired ? now.addDays(-1) : now.addDays(1);
    if (!run(openssl,
             {QStringLiteral("ca"), QStringLiteral("-batch"), QStringLiteral("-notext"), QStringLiteral("-config"),
              d + QStringLiteral("ca.cnf"), QStringLiteral("-cert"), caFile(), QStringLiteral("-keyfile"),
              d + QStringLiteral("ca.key"), QStringLiteral("-in"), d + QStringLiteral("server.csr"),
              QStringLiteral("-startdate"), asn1(notBefore), QStringLiteral("-enddate"), asn1(notAfter),
              QStringLiteral("-extfile"), d + QStringLiteral("server.ext"), QStringLiteral("-out"), certificateFile()},
             error) ||
        // The pin as an operator would compute it, without Qt.
        !run(openssl,
             {QStringLiteral("x509"), QStringLiteral("-in"), certificateFile(), QStringLiteral("-pubkey"),
              QStringLiteral("-noout"), QStringLiteral("-out"), d + QStringLiteral("pub.pem")},
             error) ||
        !run(openssl,
             {QStringLiteral("pkey"), QStringLiteral("-pubin"), QStringLiteral("-in"), d + QStringLiteral("pub.pem"),
              QStringLiteral("-outform"), QStringLiteral("der"), QStringLiteral("-out"), d + QStringLiteral("pub.der")},
             error))
        return false;
    // The pin is base64 of SHA-256 over the DER SubjectPublicKeyInfo that openssl pkey wrote.
    m_pin = QString::fromLatin1(
        QCryptographicHash::hash(readFile(d + QStringLiteral("pub.der")), QCryptographicHash::Sha256).toBase64());

    const QSslCertificate cert(readFile(certificateFile()), QSsl::Pem);
    const QSslKey key(readFile(d + QStringLiteral("server.key")), rsa ? QSsl::Rsa : QSsl::Ec, QSsl::Pem);
    if (cert.isNull() || key.isNull()) {
        if (error)
            *error = QStringLiteral("cannot load the server certificate or key");
        return false;
    }
    sslSetup(cert, key);
    // Port 0 lets the system choose, and listen returns 0 on failure, which start reports as
    // false.
    m_port = listen(QHostAddress::LocalHost, 0);
    if (m_port == 0 && error)
        *error = QStringLiteral("cannot listen on 127.0.0.1");
    return m_port != 0;
}

QString PanelPeer::baseUrl() const
{
    return QStringLiteral("https://127.0.0.1:%1").arg(m_port);
}

QString PanelPeer::caFile() const
{
    // Empty paths until start has created the directory.
    return m_dir ? m_dir->path() + QStringLiteral("/ca.pem") : QString();
}

QString PanelPeer::otherCaFile() const
{
    return m_dir ? m_dir->path() + QStringLiteral("/other-ca.pem") : QString();
}

QString PanelPeer::certificateFile() const
{
    return m_dir ? m_dir->path() + QStringLiteral("/server.pem") : QString();
}

QString PanelPeer::issueToken()
{
    // Random and unique per call. route only checks whether the exact string is in m_tokens, never
    // its structure.
    const QString token = QStringLiteral("eyJhbGciOiJIUzI1NiJ9.") +
                          QUuid::createUuid().toString(QUuid::Id128) + QStringLiteral(".panel");
    m_tokens.insert(token);
    return token;
}

void PanelPeer::putUser(const QString &username, const QJsonValue &dataLimit, const QString &status, qint64 usedTraffic)
{
    Account a;
    a.username = username;
    a.uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // Kept as given: older panels answer 0 for "no limit" where newer ones answer null.
    a.dataLimit = isInteger(dataLimit) ? dataLimit : QJsonValue(QJsonValue::Null);
    a.status = status;
    a.usedTraffic = usedTraffic;
    // The account gets the inbounds configured at the moment it is created.
    a.inbounds = m_inbounds;
    a.createdAt = QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
    m_users.insert(username, a);
}

void PanelPeer::setExpire(const QString &username, std::optional<qint64> expire)
{
    // Unknown usernames are ignored, as they are in setUsedTraffic.
    if (m_users.contains(username))
        m_users[username].expire = expire;
}

std::optional<QJsonObject> PanelPeer::user(const QString &username) const
{
    const auto it = m_users.find(username);
    if (it == m_users.end())
        return std::nullopt;
    // Returns a reviewed copy; the stored status only changes when review runs on the next
    // request.
    return response(reviewed(*it));
}

PanelPeer::Account PanelPeer::reviewed(Account account)
{
    // Only active accounts change status. Because the limit is checked first, an account both over
    // its limit and past its expiry becomes limited. With limit 100 and used 100 it is limited
    // (>=), and a null or 0 limit never limits.
    if (account.status != QLatin1String("active"))
        return account;
    // The limit first, then the expiry, as the panel's job looks at them.
    if (isInteger(account.dataLimit) && account.dataLimit.toInteger() > 0 &&
        account.usedTraffic >= account.dataLimit.toInteger())
        account.status = QStringLiteral("limited");
    else if (account.expire && *account.expire <= QDateTime::currentSecsSinceEpoch())
        account.status = QStringLiteral("expired");
    return account;
}

void PanelPeer::review()
{
    for (Account &a : m_users)
        a = reviewed(a);
}

void PanelPeer::setUsedTraffic(const QString &username, qint64 bytes)
{
    if (m_users.contains(username))
        m_users[username].usedTraffic = bytes;
}

void PanelPeer::script(const QByteArray &method, const QString &path, const Answer &answer, int times)
{
    // Scripts are matched in insertion order, and the first one whose method and path match
    // exactly wins.
    m_scripts.append(Scripted{method, path, answer, times});
}

QStringList PanelPeer::requestLines() const
{
    QStringList out;
    for (const Request &r : m_requests) {
        // Token requests are left out, so a sequence reads like "POST /api/user", "GET
        // /api/user/u1".
        if (r.path != QLatin1String("/api/admin/token"))
            out << QString::fromLatin1(r.method) + QLatin1Char(' ') + r.path;
    }
    return out;
}

namespace {

// The rest of the body, one byte a second, while the client stays.
void trickleBody(QPointer<QTcpSocket> socket, QByteArray rest)
{
    // Stops once the socket is gone or disconnected, or the body is used up. The timer is parented
    // to the socket, so deleting the socket cancels it.
    if (!socket || socket->state() != QAbstractSocket::ConnectedState || rest.isEmpty())
        return;
    socket->write(rest.left(1));
    QTimer::singleShot(1000, socket.data(), [socket, rest] { trickleBody(socket, rest.mid(1)); });
}

} // namespace

void PanelPeer::writeRaw(QTcpSocket *socket, const Answer &answer)
{
    // The reason phrase is always "Status". Content-Length always announces the full body, even
    // when cutAfter sends less.
    QByteArray head = "HTTP/1.1 " + QByteArray::number(answer.status) + " Status\r\n";
    head += "Content-Type: " + answer.contentType + "\r\n";
    for (const auto &h : answer.headers)
        head += h.first + ": " + h.second + "\r\n";
    head += "Content-Length: " + QByteArray::number(answer.body.size()) + "\r\n\r\n";
    // A cut takes precedence over trickling: the prefix goes out with the head and the connection
    // closes.
    if (answer.cutAfter >= 0) {
        socket->write(head + answer.body.left(answer.cutAfter));
        socket->disconnectFromHost();
        return;
    }
    if (!answer.trickle) {
        socket->write(head + answer.body);
        return;
    }
    socket->write(head);
    trickleBody(socket, answer.body);
}

void PanelPeer::releaseAnswers()
{
    m_holding = false;
    // The list is emptied before writing, and holding is off, so later requests are answered
    // directly. Answers whose client has disconnected are dropped.
    const QList<Held> held = std::exchange(m_held, {});
    for (const Held &h : held) {
        if (h.socket && h.socket->state() == QAbstractSocket::ConnectedState)
            writeRaw(h.socket, h.answer);
    }
}

bool PanelPeer::handleRequest(const QHttpServerRequest &request, QTcpSocket *socket)
{
    const QByteArray method = methodName(request.method());
    // The decoded path without the query string is what scripts and route compare against.
    const QString path = request.url().path(QUrl::FullyDecoded);
    const Request recorded{method, path, request.value("Authorization"), request.value("Content-Type"), request.body()};
    m_requests.append(recorded);
    // Every account is reviewed before answering, so traffic or expiry set since the last request
    // shows up in this answer and in later GETs.
    review();

    Answer answer;
    bool scripted = false;
    // times counts down, and the script is removed at 0. A non-positive times never runs out and
    // answers every match.
    for (int i = 0; i < m_scripts.size(); ++i) {
        Scripted &s = m_scripts[i];
        if (s.method == method && s.path == path) {
            answer = s.answer;
            scripted = true;
            if (s.times > 0 && --s.times == 0)
                m_scripts.removeAt(i);
            break;
        }
    }
    if (!scripted)
        answer = route(method, path, recorded.authorization, recorded.contentType, recorded.body);

    // Held answers later go out through writeRaw, which sends only answer.headers, so the 401
    // challenge is added to them here.
    if (m_holding) {
        if (answer.status == 401)
            answer.headers.emplaceBack("WWW-Authenticate", "Bearer");
        m_held.append(Held{socket, answer});
        return true;
    }
    // The responder cannot cut, trickle or add arbitrary headers, so any of these uses the raw
    // writer.
    if (answer.trickle || answer.cutAfter >= 0 || !answer.headers.isEmpty()) {
        writeRaw(socket, answer);
        return true;
    }
    QHttpServerResponder responder = makeResponder(request, socket);
    const QHttpServerResponder::StatusCode code = QHttpServerResponder::StatusCode(answer.status);
    // Every 401 on this path carries the bearer challenge, which matches how the OAuth2 scheme
    // answers.
    if (answer.status == 401)
        responder.write(answer.body, {{"Content-Type", answer.contentType}, {"WWW-Authenticate", "Bearer"}}, code);
    else
        responder.write(answer.body, answer.contentType, code);
    return true;
}

void PanelPeer::missingHandler(const QHttpServerRequest &request, QTcpSocket *socket)
{
    QHttpServerResponder responder = makeResponder(request, socket);
    responder.write(detail(404, QStringLiteral("Not Found")).body, "application/json",
                    QHttpServerResponder::StatusCode::NotFound);
}

PanelPeer::Answer PanelPeer::route(const QByteArray &method, const QString &path, const QByteArray &authorization,
                                   const QByteArray &contentType, const QByteArray &body)
{
    // The token path is served before any authentication; every method other than POST gets 405.
    if (path == QLatin1String("/api/admin/token")) {
        if (method != "POST")
            return detail(405, QStringLiteral("Method Not Allowed"));
        return tokenEndpoint(body);
    }

    // "/api/user/u1/reset" captures "u1" and "/reset". "/api/user/" or deeper paths match nothing
    // and get 404.
    static const QRegularExpression userPath(QStringLiteral("^/api/user/([^/]+)(/reset)?$"));
    const QRegularExpressionMatch m = userPath.match(path);
    const bool isCreate = path == QLatin1String("/api/user");
    // An unknown path gets 404 before authentication is checked, so an unauthenticated request to
    // a bad path still sees 404.
    if (!isCreate && !m.hasMatch())
        return detail(404, QStringLiteral("Not Found"));

    // OAuth2 bearer scheme first, then the token itself.
    if (!authorization.toLower().startsWith("bearer ") || authorization.size() <= 7)
        return detail(401, QStringLiteral("Not authenticated"));
    // The token is the exact text after the 7-byte scheme; a bare "Bearer " counts as not
    // authenticated.
    if (!m_tokens.contains(QString::fromUtf8(authorization.mid(7))))
        return detail(401, QStringLiteral("Could not validate credentials"));

    if (isCreate) {
        if (method != "POST")
            return detail(405, QStringLiteral("Method Not Allowed"));
        // The content type is checked before the body is parsed, so a JSON body sent as form data
        // gets 422.
        if (!contentType.startsWith("application/json"))
            return invalid({QStringLiteral("body")}, QStringLiteral("value is not a valid dict"));
        return createUser(body);
    }

    const QString name = m.captured(1);
    const bool reset = !m.captured(2).isEmpty();
    auto it = m_users.find(name);
    if (it == m_users.end())
        return detail(404, QStringLiteral("User not found"));
    // Reset zeroes traffic and reactivates any status other than expired or disabled, including
    // limited and on_hold.
    if (reset) {
        if (method != "POST")
            return detail(405, QStringLiteral("Method Not Allowed"));
        it->usedTraffic = 0;
        if (it->status != QLatin1String("expired") && it->status != QLatin1String("disabled"))
            it->status = QStringLiteral("active");
        return {200, json(response(*it))};
    }
    // GET returns the stored account, which review has already brought up to date for this
    // request.
    if (method == "GET")
        return {200, json(response(*it))};
    if (method == "PUT")
        return modifyUser(*it, body);
    return detail(405, QStringLiteral("Method Not Allowed"));
}

PanelPeer::Answer PanelPeer::tokenEndpoint(const QByteArray &body)
{
    // Form bodies turn '+' into a space before percent decoding, so "password=p%2B+q" reads "p+
    // q". Missing either field gets an error that names username.
    const QUrlQuery form(QString::fromUtf8(body).replace(QLatin1Char('+'), QLatin1Char(' ')));
    if (!form.hasQueryItem(QStringLiteral("username")) || !form.hasQueryItem(QStringLiteral("password")))
        return invalid({QStringLiteral("body"), QStringLiteral("username")}, QStringLiteral("field required"));
    const QString user = form.queryItemValue(QStringLiteral("username"), QUrl::FullyDecoded);
    const QString password = form.queryItemValue(QStringLiteral("password"), QUrl::FullyDecoded);
    if (!m_admins.contains(user) || m_admins.value(user) != password)
        return detail(401, QStringLiteral("Incorrect username or password"));
    return {200, json(QJsonObject{{QStringLiteral("access_token"), issueToken()},
                                  {QStringLiteral("token_type"), QStringLiteral("bearer")}})};
}

// Checks run in a fixed order: JSON object, username, proxies, proxy types, inbounds, data_limit,
// status, and only then duplicates. So an invalid body for an existing name gets 422 rather than
// 409.
PanelPeer::Answer PanelPeer::createUser(const QByteArray &body)
{
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    if (!doc.isObject())
        return invalid({QStringLiteral("body")}, QStringLiteral("Expecting value"));
    const QJsonObject o = doc.object();

    // "ab" or "a-b" is refused, while "user_01" passes.
    static const QRegularExpression validName(QStringLiteral("^[A-Za-z0-9_]{3,32}$"));
    const QJsonValue name = o.value(QStringLiteral("username"));
    if (!name.isString())
        return invalid({QStringLiteral("body"), QStringLiteral("username")}, QStringLiteral("field required"));
    if (!validName.match(name.toString()).hasMatch())
        return invalid({QStringLiteral("body"), QStringLiteral("username")},
                       QStringLiteral("Username only can be 3 to 32 characters and contain a-z, 0-9, and underscores in between."));

    const QJsonObject proxies = o.value(QStringLiteral("proxies")).toObject();
    if (proxies.isEmpty())
        return invalid({QStringLiteral("body"), QStringLiteral("proxies")}, QStringLiteral("Each user needs at least one proxy"));
    // Any proxy type other than vless is refused with 400, even when vless is present as well.
    for (const QString &type : proxies.keys()) {
        if (type != QLatin1String("vless"))
            return detail(400, QStringLiteral("Protocol %1 is disabled on your server").arg(type));
    }

    QStringList inbounds;
    // Tags come from inbounds.vless. Omitting them gives the account every configured inbound.
    for (const QJsonValue &tag : o.value(QStringLiteral("inbounds")).toObject().value(QStringLiteral("vless")).toArray()) {
        if (!m_inbounds.contains(tag.toString()))
            return invalid({QStringLiteral("body"), QStringLiteral("inbounds")},
                           QStringLiteral("Inbound %1 doesn't exist").arg(tag.toString()));
        inbounds << tag.toString();
    }
    if (inbounds.isEmpty())
        inbounds = m_inbounds;

    const QJsonValue limit = o.value(QStringLiteral("data_limit"));
    if (const std::optional<QString> refused = badLimit(limit))
        return invalid({QStringLiteral("body"), QStringLiteral("data_limit")}, *refused);
    const QJsonValue status = o.value(QStringLiteral("status"));
    // Only an absent, null or "active" status is accepted. "on_hold" gets its own message, and a
    // non-string reads as "" and gets the enumeration message.
    if (!status.isUndefined() && !status.isNull() && status.toString() != QLatin1String("active"))
        return invalid({QStringLiteral("body"), QStringLiteral("status")},
                       status.toString() == QLatin1String("on_hold")
                           ? QStringLiteral("User cannot be on hold without a valid on_hold_expire_duration.")
                           : QStringLiteral("value is not a valid enumeration member; permitted: 'active', 'on_hold'"));

    if (m_users.contains(name.toString()))
        return detail(409, QStringLiteral("User already exists"));

    Account a;
    a.username = name.toString();
    const QString id = proxies.value(QStringLiteral("vless")).toObject().value(QStringLiteral("id")).toString();
    // A vless id from the request is kept; otherwise a random UUID is generated.
    a.uuid = id.isEmpty() ? QUuid::createUuid().toString(QUuid::WithoutBraces) : id;
    // Unlike putUser, a limit of 0 is stored as null here.
    a.dataLimit = isInteger(limit) && limit.toInteger() > 0 ? limit : QJsonValue(QJsonValue::Null);
    a.inbounds = inbounds;
    a.createdAt = QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
    m_users.insert(a.username, a);
    return {200, json(response(a))};
}

PanelPeer::Answer PanelPeer::modifyUser(Account &account, const QByteArray &body)
{
    // Every field is validated before anything changes, so a 422 leaves the account untouched.
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    if (!doc.isObject())
        return invalid({QStringLiteral("body")}, QStringLiteral("Expecting value"));
    const QJsonObject o = doc.object();
    const QJsonValue limit = o.value(QStringLiteral("data_limit"));
    if (const std::optional<QString> refused = badLimit(limit))
        return invalid({QStringLiteral("body"), QStringLiteral("data_limit")}, *refused);
    const QJsonValue status = o.value(QStringLiteral("status"));
    static const QStringList modifiable{QStringLiteral("active"), QStringLiteral("disabled"), QStringLiteral("on_hold")};
    if (!status.isUndefined() && !status.isNull() && !modifiable.contains(status.toString()))
        return invalid({QStringLiteral("body"), QStringLiteral("status")},
                       QStringLiteral("value is not a valid enumeration member; permitted: 'active', 'disabled', 'on_hold'"));

    // The model puts no bound on the expiry: one in the past simply ends the account.
    const QJsonValue expire = o.value(QStringLiteral("expire"));
    if (!expire.isUndefined() && !expire.isNull() && !isInteger(expire))
        return invalid({QStringLiteral("body"), QStringLiteral("expire")}, QStringLiteral("value is not a valid integer"));

    // Status is applied first, then the limit may override it, then the expiry may override it
    // again.
    if (status.isString())
        account.status = status.toString();
    // null (or no member): the limit stays; 0: no limit.
    if (isInteger(limit)) {
        // With limit 1000, used 2000 and status active, the account becomes limited. Sending 0
        // instead stores null and makes it active. An on_hold account under its limit stays
        // on_hold, and expired or disabled ones keep their status.
        account.dataLimit = limit.toInteger() == 0 ? QJsonValue(QJsonValue::Null) : limit;
        if (account.status != QLatin1String("expired") && account.status != QLatin1String("disabled")) {
            const bool unlimited = account.dataLimit.isNull() || account.dataLimit.toInteger() == 0;
            if (unlimited || account.usedTraffic < account.dataLimit.toInteger()) {
                if (account.status != QLatin1String("on_hold"))
                    account.status = QStringLiteral("active");
            } else {
                account.status = QStringLiteral("limited");
            }
        }
    }
    // null (or no member): the expiry stays; 0: none. Only an active or expired
    // account follows its new expiry.
    if (isInteger(expire)) {
        // Setting the expiry 60 seconds in the past on an active account makes it expired, and a
        // future expiry on an expired account reactivates it. Limited, disabled and on_hold
        // accounts keep their status.
        account.expire = expire.toInteger() == 0 ? std::nullopt : std::optional<qint64>(expire.toInteger());
        if (account.status == QLatin1String("active") || account.status == QLatin1String("expired")) {
            const bool ended = account.expire && *account.expire <= QDateTime::currentSecsSinceEpoch();
            account.status = ended ? QStringLiteral("expired") : QStringLiteral("active");
        }
    }
    return {200, json(response(account))};
}

QJsonObject PanelPeer::response(const Account &a) const
{
    QJsonArray links;
    const auto fill = [&](QString t) {
        return t.replace(QStringLiteral("{uuid}"), a.uuid).replace(QStringLiteral("{username}"), a.username);
    };
    // Templates set on the peer replace the per-inbound links, giving the same links for every
    // account, with {uuid} and {username} filled in.
    if (!m_linkTemplates.isEmpty()) {
        for (const QString &t : m_linkTemplates)
            links.append(fill(t));
    } else {
        for (const QString &inbound : a.inbounds) {
            // One link per inbound, with a percent-encoded fragment that names the username and
            // the inbound.
            links.append(fill(QStringLiteral("vless://{uuid}@127.0.0.1:8443?security=reality&type=tcp&headerType=&"
                                             "flow=xtls-rprx-vision&sni=www.microsoft.com&fp=chrome&"
                                             "pbk=Zq5sK3vT2mW8xN1pL4rY7cB0dF6gH9jA2eQ5uI8oR3s&sid=6ba85179e30d4fc2#") +
                                   QString::fromLatin1(QUrl::toPercentEncoding(
                                       QStringLiteral("Marz (%1) [%2]").arg(a.username, inbound)))));
        }
    }
    QJsonArray inboundTags;
    for (const QString &i : a.inbounds)
        inboundTags.append(i);
    // lifetime_used_traffic mirrors used_traffic, and subscription_url uses the first 8 characters
    // of the uuid. Fields this peer does not model are always null.
    return QJsonObject{
        {QStringLiteral("proxies"), QJsonObject{{QStringLiteral("vless"), QJsonObject{{QStringLiteral("id"), a.uuid},
                                                                                      {QStringLiteral("flow"), QString()}}}}},
        {QStringLiteral("expire"), a.expire ? QJsonValue(*a.expire) : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("data_limit"), a.dataLimit},
        {QStringLiteral("data_limit_reset_strategy"), QStringLiteral("no_reset")},
        {QStringLiteral("inbounds"), QJsonObject{{QStringLiteral("vless"), inboundTags}}},
        {QStringLiteral("note"), QJsonValue(QJsonValue::Null)},
        {QStringLiteral("sub_updated_at"), QJsonValue(QJsonValue::Null)},
        {QStringLiteral("sub_last_user_agent"), QJsonValue(QJsonValue::Null)},
        {QStringLiteral("online_at"), QJsonValue(QJsonValue::Null)},
        {QStringLiteral("on_hold_expire_duration"), QJsonValue(QJsonValue::Null)},
        {QStringLiteral("on_hold_timeout"), QJsonValue(QJsonValue::Null)},
        {QStringLiteral("auto_delete_in_days"), QJsonValue(QJsonValue::Null)},
        {QStringLiteral("next_plan"), QJsonValue(QJsonValue::Null)},
        {QStringLiteral("username"), a.username},
        {QStringLiteral("status"), a.status},
        {QStringLiteral("used_traffic"), a.usedTraffic},
        {QStringLiteral("lifetime_used_traffic"), a.usedTraffic},
        {QStringLiteral("created_at"), a.createdAt},
        {QStringLiteral("links"), links},
        {QStringLiteral("subscription_url"), QStringLiteral("/sub/") + a.uuid.left(8)},
        {QStringLiteral("excluded_inbounds"), QJsonObject{{QStringLiteral("vless"), QJsonArray()}}},
        {QStringLiteral("admin"), QJsonObject{{QStringLiteral("username"), QStringLiteral("admin")},
                                              {QStringLiteral("is_sudo"), true},
                                              {QStringLiteral("telegram_id"), QJsonValue(QJsonValue::Null)},
                                              {QStringLiteral("discord_webhook"), QJsonValue(QJsonValue::Null)}}},
    };
}

} // namespace kivo::test

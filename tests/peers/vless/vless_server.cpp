/*
 * Runs a VLESS+TLS v2ray server for tests and gives out what a client needs to reach it. start
 * makes a one-day self-signed certificate with openssl, picks a free loopback port, writes a v2ray
 * configuration whose only client is the fixed uuid, then starts v2ray and polls until the port
 * accepts connections. stop, accessLog and link all work from the folder, port and WebSocket
 * settings that start stored, so they mean something only after start. The free-port and listening
 * helpers serve start and other callers alike.
 */
#include "vless_server.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QNetworkProxy>
#include <QTcpSocket>
#include <QThread>
#include <QUrl>

namespace kivo::testpeers {

// Port 0 asks the system for any free port; the listener closes when s leaves scope, so the port
// is free again on return, but nothing holds it for the caller. Returns 0 when listening fails.
quint16 freeLoopbackPort()
{
    QTcpServer s;
    if (!s.listen(QHostAddress::LocalHost, 0))
        return 0;
    return s.serverPort();
}

bool isListening(quint16 port)
{
    QTcpSocket s;
    s.setProxy(QNetworkProxy::NoProxy);
    s.connectToHost(QHostAddress::LocalHost, port);
    // A refused connection fails at once; the 300 ms bound only matters when the connect hangs.
    const bool ok = s.waitForConnected(300);
    // abort drops the connection without a graceful close, since only the connect result matters.
    s.abort();
    return ok;
}

bool waitListening(quint16 port, int ms)
{
    QDeadlineTimer deadline(ms);
    // The deadline is checked only between attempts, so the wait can run past ms by up to one
    // attempt (about 310 ms).
    while (!deadline.hasExpired()) {
        if (isListening(port))
            return true;
        QThread::msleep(10);
    }
    return false;
}

bool VlessServer::start(const QString &dir, QString *error, std::optional<WebSocket> ws)
{
    // Stored first: certificateFile() is built from m_dir and is used below in the openssl
    // arguments.
    m_dir = dir;
    m_ws = std::move(ws);
    const QString name = m_ws ? m_ws->serverName : QStringLiteral("localhost");
    const QString altNames = m_ws ? QStringLiteral("subjectAltName=DNS:") + name
                                  : QStringLiteral("subjectAltName=DNS:localhost,IP:127.0.0.1");
    const auto fail = [&](const QString &what) {
        if (error)
            *error = what;
        return false;
    };

    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                   QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                   QStringLiteral("-keyout"), dir + QStringLiteral("/key.pem"), QStringLiteral("-out"), certificateFile(),
                   QStringLiteral("-days"), QStringLiteral("1"), QStringLiteral("-subj"), QStringLiteral("/CN=") + name,
                   QStringLiteral("-addext"), altNames});
    // A failure or timeout reports openssl's standard error text.
    if (!openssl.waitForFinished(30000) || openssl.exitCode() != 0)
        return fail(QStringLiteral("openssl failed: ") + QString::fromUtf8(openssl.readAllStandardError()));

    m_port = freeLoopbackPort();
    QJsonObject streamSettings{
        {QStringLiteral("network"), m_ws ? QStringLiteral("ws") : QStringLiteral("tcp")},
        {QStringLiteral("security"), QStringLiteral("tls")},
        {QStringLiteral("tlsSettings"), QJsonObject{{QStringLiteral("certificates"), QJsonArray{QJsonObject{
            {QStringLiteral("certificateFile"), certificateFile()},
            {QStringLiteral("keyFile"), dir + QStringLiteral("/key.pem")}}}}}}};
    // wsSettings is added only for WebSocket; plain TCP needs no path.
    if (m_ws)
        streamSettings.insert(QStringLiteral("wsSettings"), QJsonObject{{QStringLiteral("path"), m_ws->path}});
    // The access log path here is the file accessLog() reads back.
    const QJsonObject config{
        {QStringLiteral("log"), QJsonObject{{QStringLiteral("loglevel"), QStringLiteral("warning")},
                                            {QStringLiteral("access"), dir + QStringLiteral("/access.log")}}},
        {QStringLiteral("inbounds"), QJsonArray{QJsonObject{
            {QStringLiteral("listen"), QStringLiteral("127.0.0.1")},
            {QStringLiteral("port"), m_port},
            {QStringLiteral("protocol"), QStringLiteral("vless")},
            {QStringLiteral("settings"), QJsonObject{{QStringLiteral("clients"), QJsonArray{QJsonObject{{QStringLiteral("id"), uuid()}}}},
                                                     {QStringLiteral("decryption"), QStringLiteral("none")}}},
            {QStringLiteral("streamSettings"), streamSettings}}}},
        {QStringLiteral("outbounds"), QJsonArray{QJsonObject{{QStringLiteral("protocol"), QStringLiteral("freedom")}}}},
    };
    QFile f(dir + QStringLiteral("/server.json"));
    if (!f.open(QIODevice::WriteOnly) || f.write(QJsonDocument(config).toJson()) < 0)
        return fail(QStringLiteral("cannot write the server configuration"));
    f.close();

    // Output goes to a file rather than a pipe, so a chatty server cannot stall on a full pipe
    // that nobody reads.
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    m_process.setStandardOutputFile(dir + QStringLiteral("/server.out"));
    m_process.start(QStringLiteral("v2ray"), {QStringLiteral("-config"), dir + QStringLiteral("/server.json")});
    if (!m_process.waitForStarted(10000))
        return fail(QStringLiteral("v2ray did not start: ") + m_process.errorString());
    // waitForStarted only shows that v2ray was launched; the port check shows it has bound and
    // serves.
    if (!waitListening(m_port, 10000))
        return fail(QStringLiteral("the VLESS server did not listen"));
    return true;
}

void VlessServer::stop()
{
    // Does nothing when the server is not running, so the destructor is harmless after a failed or
    // missing start.
    if (m_process.state() != QProcess::NotRunning) {
        m_process.terminate();
        if (!m_process.waitForFinished(3000)) {
            m_process.kill();
            m_process.waitForFinished(3000);
        }
    }
}

QString VlessServer::accessLog() const
{
    QFile f(m_dir + QStringLiteral("/access.log"));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

QString VlessServer::link() const
{
    // %4 appears twice, so host and sni both carry the server name; the path is percent-encoded
    // because it sits in the query.
    if (m_ws) {
        // Reached by address, as a CDN-fronted server is: the name travels as SNI and Host only.
        return QStringLiteral("vless://%1@127.0.0.1:%2?security=tls&type=ws&path=%3&host=%4&sni=%4#WebSocket%20test")
            .arg(uuid())
            .arg(m_port)
            .arg(QString::fromLatin1(QUrl::toPercentEncoding(m_ws->path)), m_ws->serverName);
    }
    // The host is localhost, a name the plain certificate holds.
    return QStringLiteral("vless://%1@localhost:%2?security=tls&type=tcp#Local%20test").arg(uuid()).arg(m_port);
}

} // namespace kivo::testpeers

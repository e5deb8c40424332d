#pragma once

#include <QProcess>
#include <QString>

#include <optional>

namespace kivo::testpeers {

// A VLESS+TLS server on 127.0.0.1 (Debian's v2ray) with a throw-away certificate made at
// run time: over plain TCP for "localhost" and 127.0.0.1, or over WebSocket at a path
// for one server name only, as a panel's CDN-fronted servers are. Its access log shows
// every connection it carried.
class VlessServer {
public:
    struct WebSocket {
        QString path;       // e.g. "/vlws"
        QString serverName; // the certificate's only name; the client must send it as SNI
    };

    VlessServer() = default;
    ~VlessServer() { stop(); }
    VlessServer(const VlessServer &) = delete;
    VlessServer &operator=(const VlessServer &) = delete;

    // Writes certificate, key and configuration into `dir` and starts the server; over
    // WebSocket when `ws` is given.
    bool start(const QString &dir, QString *error = nullptr, std::optional<WebSocket> ws = std::nullopt);
    void stop();

    quint16 port() const { return m_port; }
    QString uuid() const { return QStringLiteral("5e0b8f4e-3c1d-4a7b-9f2e-6d8c1b0a9e37"); }
    // Trust this file as the CA bundle (SSL_CERT_FILE) to accept the server.
    QString certificateFile() const { return m_dir + QStringLiteral("/cert.pem"); }
    QString accessLog() const;
    // A link the client engine accepts for this server.
    QString link() const;

private:
    QString m_dir;
    std::optional<WebSocket> m_ws;
    quint16 m_port = 0;
    QProcess m_process;
};

// A free TCP port on 127.0.0.1, chosen by the system.
quint16 freeLoopbackPort();
// Whether anything accepts connections on 127.0.0.1:port.
bool isListening(quint16 port);
// Waits up to `ms` for a listener on the port.
bool waitListening(quint16 port, int ms);

} // namespace kivo::testpeers

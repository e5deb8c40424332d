/*
 * Forwards each loopback connection, accepted on a port the system picks, byte for byte to a fixed
 * local port, and records the first line of each connection's first request. origin() only means
 * something after start(). requestLines() keeps growing across connections until clear(). Client
 * bytes wait in a buffer until the upstream socket connects, and when either side closes, the
 * other is closed too.
 */
#pragma once
// A byte-for-byte pipe on 127.0.0.1 in front of a peer that keeps the request line
// (method and target, query included) of each connection it carries.

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

namespace kivo::test {

class RequestRecorder : public QObject {
public:
    bool start(quint16 targetPort)
    {
        m_target = targetPort;
        connect(&m_server, &QTcpServer::newConnection, this, &RequestRecorder::accepted);
        // Port 0 lets the system choose a free port, and origin() reads it back through
        // serverPort().
        return m_server.listen(QHostAddress::LocalHost, 0);
    }
    QString origin() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()); }
    // "GET /v1/projects/...?..." for each connection, in order.
    const QList<QByteArray> &requestLines() const { return m_lines; }
    void clear() { m_lines.clear(); }

private:
    void accepted()
    {
        while (QTcpSocket *client = m_server.nextPendingConnection()) {
            // The upstream socket is parented to the client, so deleting the client also deletes
            // it.
            auto *upstream = new QTcpSocket(client);
            auto head = std::make_shared<QByteArray>();
            auto pending = std::make_shared<QByteArray>();
            QPointer<QTcpSocket> c(client), u(upstream);
            connect(client, &QTcpSocket::readyRead, this, [this, c, u, head, pending] {
                const QByteArray data = c->readAll();
                // The head only grows until it holds a CRLF, so at most one request line is kept
                // per connection. Later requests on a kept-alive connection are forwarded but not
                // recorded.
                if (head->isEmpty() || !head->contains("\r\n")) {
                    *head += data;
                    if (const qsizetype end = head->indexOf("\r\n"); end >= 0)
                        m_lines << head->left(end);
                }
                // Bytes that arrive before the upstream connect finishes are queued in pending,
                // and the connected handler flushes them.
                if (u->state() == QAbstractSocket::ConnectedState)
                    u->write(data);
                else
                    *pending += data;
            });
            connect(upstream, &QTcpSocket::connected, this, [u, pending] {
                u->write(*pending);
                pending->clear();
            });
            connect(upstream, &QTcpSocket::readyRead, this, [c, u] {
                if (c)
                    c->write(u->readAll());
            });
            connect(upstream, &QTcpSocket::disconnected, this, [c] {
                if (c)
                    c->disconnectFromHost();
            });
            connect(client, &QTcpSocket::disconnected, client, [c, u] {
                if (u)
                    u->disconnectFromHost();
                // The deferred delete also frees the upstream child, and the QPointer guards in
                // the other handlers then read null.
                c->deleteLater();
            });
            upstream->connectToHost(QHostAddress::LocalHost, m_target);
        }
    }

    QTcpServer m_server;
    quint16 m_target = 0;
    QList<QByteArray> m_lines;
};

} // namespace kivo::test

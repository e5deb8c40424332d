#pragma once

#include <QCoro/QCoroTask>
#include <QTcpServer>

#include <functional>

namespace kivo {

// One running app per user session: the first instance listens on a loopback port for
// its whole life; a later one sends it one request (show your window) and then ends.
// The listener speaks just enough HTTP/1.1 for that request: it reads the request head
// (at most 8 KiB, for at most 5 s) and answers "200 OK" with an empty body; the asking
// side closes the connection (one left open is cut off after 5 s).
class SingleInstance : public QTcpServer {
    Q_OBJECT
public:
    static constexpr quint16 kPort = 54099;

    explicit SingleInstance(quint16 port = kPort, QObject *parent = nullptr);

    // True when this process is the first instance: it now listens. False when the port
    // is taken, once the request to its holder has been answered or has failed; the
    // caller then ends the process with exit code 0.
    QCoro::Task<bool> ensure();

    // Shows, restores and raises the window; called for every request, before the answer.
    std::function<void()> showWindow;

Q_SIGNALS:
    // Another instance asked for the window.
    void showRequested();

private:
    void serve(QTcpSocket *socket);

    quint16 m_port;
};

} // namespace kivo

#include "app/single_instance.h"

#include "backend/http_client.h"
#include "core/log.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>

namespace kivo {

using namespace std::chrono_literals;

namespace {

constexpr qsizetype kMaxHead = 8 * 1024;
constexpr auto kReadLimit = 5s;

} // namespace

SingleInstance::SingleInstance(quint16 port, QObject *parent) : QTcpServer(parent), m_port(port)
{
    connect(this, &QTcpServer::pendingConnectionAvailable, this, [this] {
        while (QTcpSocket *socket = nextPendingConnection())
            serve(socket);
    });
}

QCoro::Task<bool> SingleInstance::ensure()
{
    if (listen(QHostAddress(QHostAddress::LocalHost), m_port))
        co_return true;

    // Whoever holds the port gets one request; its answer is not read, and a refused or
    // failed request ends this instance just the same.
    HttpClientSettings settings;
    settings.connectTimeout = 1s;
    settings.receiveTimeout = 5s;
    auto client = makeHttpClient(settings, this);
    try {
        co_await client->get(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(m_port)));
    } catch (const std::exception &) {
    }
    co_return false;
}

void SingleInstance::serve(QTcpSocket *socket)
{
    // A peer that never finishes its request, or sends more than a request head, is
    // dropped without an answer and without showing the window. One request per
    // connection is answered.
    auto *timer = new QTimer(socket);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, socket, &QTcpSocket::abort);
    timer->start(kReadLimit);
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    auto head = std::make_shared<QByteArray>();
    auto answered = std::make_shared<bool>(false);
    connect(socket, &QTcpSocket::readyRead, this, [this, socket, timer, head, answered] {
        if (*answered) {
            socket->readAll();
            return;
        }
        head->append(socket->readAll());
        if (!head->contains("\r\n\r\n")) {
            if (head->size() > kMaxHead)
                socket->abort();
            return;
        }
        *answered = true;
        Log::line(QStringLiteral("Main: another instance asked for the window"));
        if (showWindow)
            showWindow();
        Q_EMIT showRequested();
        // The asking side closes once it has the answer, so that the wait after a closed
        // connection stays with it and not with this port; one that does not is cut off.
        socket->write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        timer->start(kReadLimit);
        head->clear();
    });
}

} // namespace kivo

#include "app/single_instance.h"

#include "backend/http_client.h"
#include "core/log.h"

#include <QHostAddress>
#include <QHttpServerResponder>

namespace kivo {

using namespace std::chrono_literals;

SingleInstance::SingleInstance(quint16 port, QObject *parent) : QAbstractHttpServer(parent), m_port(port) {}

QCoro::Task<bool> SingleInstance::ensure()
{
    if (listen(QHostAddress(QHostAddress::LocalHost), m_port) != 0)
        co_return true;

    // Whoever holds the port gets one request; its answer is not read, and a refused or
    // failed request ends this instance just the same.
    HttpClientSettings settings;
    settings.connectTimeout = 1s;
    settings.receiveTimeout = 5s;
    auto client = makeHttpClient(settings);
    try {
        co_await client->get(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(m_port)));
    } catch (const std::exception &) {
    }
    co_return false;
}

bool SingleInstance::handleRequest(const QHttpServerRequest &request, QTcpSocket *socket)
{
    Log::line(QStringLiteral("Main: another instance asked for the window"));
    if (showWindow)
        showWindow();
    Q_EMIT showRequested();
    makeResponder(request, socket).write(QHttpServerResponder::StatusCode::Ok);
    return true;
}

void SingleInstance::missingHandler(const QHttpServerRequest &request, QTcpSocket *socket)
{
    makeResponder(request, socket).write(QHttpServerResponder::StatusCode::Ok);
}

} // namespace kivo

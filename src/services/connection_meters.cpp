/*
 * Measures a live tunnel. A ping timer times HTTP requests sent through the local proxy on
 * kHttpPort, and a traffic timer reads the engine's counters. Both results are written into
 * m_stats and announced through notify(). A timer tick only starts work while m_connected() is
 * true. start() replaces both timers, stop() deletes them and drops the ping client, and reset()
 * also zeroes the stats.
 */
#include "services/connection_meters.h"

#include "backend/http_client.h"
#include "core/async.h"
#include "engine/engine_configs.h"
#include "services/vpn_windows_service.h"

#include <QElapsedTimer>
#include <QNetworkProxy>
#include <QTimer>
#include <QUrl>

namespace kivo {

namespace {

// One GET on a connection of its own; true when any answer came back, whatever its status.
QCoro::Task<bool> answers(std::shared_ptr<HttpClient> client, QUrl url)
{
    // Any answer counts, even one with an error status, because the measure is the round trip, not
    // success.
    try {
        // Named first: GCC 12 mishandles braced temporaries in co_await expressions.
        const QList<QPair<QByteArray, QByteArray>> headers{{QByteArray("Connection"), QByteArray("close")}};
        co_await client->get(url, headers);
        co_return true;
    } catch (const HttpFailure &f) {
        // An HttpFailure that carries a response means the server did answer.
        co_return f.hasResponse();
    } catch (const std::exception &) {
        co_return false;
    }
}

} // namespace

ConnectionMeters::ConnectionMeters(Options options, VpnWindowsService *engine, std::function<bool()> connected,
                                   QObject *parent)
    : QObject(parent), m_options(std::move(options)), m_engine(engine), m_connected(std::move(connected))
{
}

bool ConnectionMeters::running() const
{
    return m_trafficTimer != nullptr || m_pingTimer != nullptr;
}

void ConnectionMeters::start()
{
    startPingTimer();
    startTrafficTimer();
}

void ConnectionMeters::stop()
{
    stopPingTimer();
    stopTrafficTimer();
}

void ConnectionMeters::reset()
{
    stop();
    m_stats = VpnStats::zero;
}

VpnStats ConnectionMeters::trafficReading(const QMap<QString, qint64> &counters, int ping)
{
    VpnStats s;
    // Counters are clamped to 0..kMaxCounter, and a missing key reads as 0. For example, -5 is
    // stored as 0.
    s.download = qBound<qint64>(0, counters.value(QStringLiteral("down"), 0), VpnStats::kMaxCounter);
    s.upload = qBound<qint64>(0, counters.value(QStringLiteral("up"), 0), VpnStats::kMaxCounter);
    s.ping = ping;
    return s;
}

QTimer *ConnectionMeters::startMeterTimer(std::chrono::milliseconds period, QCoro::Task<> (ConnectionMeters::*read)(),
                                          QString failure)
{
    auto *timer = new QTimer(this);
    timer->setInterval(period);
    connect(timer, &QTimer::timeout, this, [this, read, failure] {
        // The connection is checked when each tick fires; while it is down, the tick sends no
        // request.
        if (m_connected())
            spawn(this, [this, read] { return (this->*read)(); }, failure);
    });
    timer->start();
    return timer;
}

void ConnectionMeters::startTrafficTimer()
{
    stopTrafficTimer();
    m_trafficTimer = startMeterTimer(m_options.trafficPeriod, &ConnectionMeters::trafficTick,
                                     QStringLiteral("VpnProvider: traffic meter failed"));
}

void ConnectionMeters::stopTrafficTimer()
{
    delete m_trafficTimer;
    m_trafficTimer = nullptr;
}

QCoro::Task<> ConnectionMeters::trafficTick()
{
    const QMap<QString, qint64> counters = co_await owned(this, m_engine->getTrafficStats());
    updateTraffic(counters.value(QStringLiteral("down"), 0), counters.value(QStringLiteral("up"), 0));
}

void ConnectionMeters::updateTraffic(qint64 download, qint64 upload)
{
    // Counters that arrive after a disconnect are dropped, so they cannot overwrite stats that
    // reset() has zeroed.
    if (!m_connected())
        return;
    // The ping from the previous reading is kept.
    m_stats = trafficReading({{QStringLiteral("down"), download}, {QStringLiteral("up"), upload}}, m_stats.ping);
    notify();
}

void ConnectionMeters::startPingTimer()
{
    stopPingTimer();
    // The first measurement runs at once, without the m_connected() check, rather than one full
    // period later.
    spawn(this, [this] { return measurePing(); }, QStringLiteral("VpnProvider: ping failed"));
    m_pingTimer = startMeterTimer(m_options.pingPeriod, &ConnectionMeters::measurePing, QStringLiteral("VpnProvider: ping failed"));
}

void ConnectionMeters::stopPingTimer()
{
    delete m_pingTimer;
    m_pingTimer = nullptr;
    // The client is dropped so that the next measurement builds a new one from the current
    // options.
    m_pingClient.reset();
}

QCoro::Task<> ConnectionMeters::measurePing()
{
    const int ms = co_await measureTunnelPing();
    // The traffic counters from the previous reading are kept.
    m_stats = VpnStats{m_stats.download, m_stats.upload, ms};
    notify();
}

QCoro::Task<int> ConnectionMeters::measureTunnelPing()
{
    // The client is built on first use and reused across ticks until stopPingTimer().
    if (!m_pingClient) {
        HttpClientSettings settings;
        settings.connectTimeout = m_options.pingConnectTimeout;
        settings.proxy = QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), quint16(kHttpPort));
        m_pingClient = makeHttpClient(settings, this);
    }
    const QUrl trace(m_options.pingTraceUrl);
    const QUrl fallback(m_options.pingFallbackUrl);
    // This local copy keeps the client alive even if stopPingTimer() resets m_pingClient while a
    // measurement is in flight.
    const std::shared_ptr<HttpClient> client = m_pingClient;
    QElapsedTimer stopwatch;
    stopwatch.start();
    // The trace URL is tried first. If it gets no answer, its time is discarded and the fallback
    // is timed from scratch.
    if (co_await answers(client, trace))
        co_return int(stopwatch.elapsed());
    stopwatch.restart();
    if (co_await answers(client, fallback))
        co_return int(stopwatch.elapsed());
    // 0 is reported when neither URL answers.
    co_return 0;
}

} // namespace kivo

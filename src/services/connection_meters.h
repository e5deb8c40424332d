#pragma once

#include "models/models.h"

#include <QCoro/QCoroTask>
#include <QMap>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

class QTimer;

namespace kivo {

class HttpClient;
class VpnWindowsService;

// The meters of a connection that is up: the traffic the engine counts and the ping
// through the tunnel, each read on a timer of its own.
class ConnectionMeters : public QObject {
    Q_OBJECT
public:
    struct Options {
        // The ping's two targets, both reached through the engine's HTTP inbound.
        QString pingTraceUrl;
        QString pingFallbackUrl;
        std::chrono::milliseconds pingConnectTimeout;
        std::chrono::milliseconds trafficPeriod;
        std::chrono::milliseconds pingPeriod;
    };

    // `engine` is not owned and must outlive the meters; `connected` tells whether the
    // connection is up, for readings that arrive late.
    ConnectionMeters(Options options, VpnWindowsService *engine, std::function<bool()> connected,
                     QObject *parent = nullptr);

    const VpnStats &stats() const { return m_stats; }
    // The traffic and ping timers run.
    bool running() const;

    // A first ping at once, then both timers.
    void start();
    // Timers stopped, the ping's client let go; the last reading stays.
    void stop();
    // Stopped, and the reading back to zero (without a notification).
    void reset();

    // One traffic reading: each direction clamped to 0..25 MiB, an absent one as 0.
    static VpnStats trafficReading(const QMap<QString, qint64> &counters, int ping);

Q_SIGNALS:
    void changed();

private:
    // A timer of ours that starts `read` each `period` while the connection is up.
    QTimer *startMeterTimer(std::chrono::milliseconds period, QCoro::Task<> (ConnectionMeters::*read)(), QString failure);
    void startTrafficTimer();
    void stopTrafficTimer();
    QCoro::Task<> trafficTick();
    void updateTraffic(qint64 download, qint64 upload);
    void startPingTimer();
    void stopPingTimer();
    QCoro::Task<> measurePing();
    QCoro::Task<int> measureTunnelPing();
    void notify() { Q_EMIT changed(); }

    Options m_options;
    VpnWindowsService *m_engine;
    std::function<bool()> m_connected;
    VpnStats m_stats = VpnStats::zero;
    QTimer *m_pingTimer = nullptr;
    // The ping's client while connected, kept between measurements so that its network
    // thread is not made anew every 10 s; each request still opens a connection of its
    // own. Shared with a measurement in flight, which may outlive the meters.
    std::shared_ptr<HttpClient> m_pingClient;
    QTimer *m_trafficTimer = nullptr;
};

} // namespace kivo

#pragma once

#include <QList>
#include <QString>

#include <chrono>
#include <memory>

class QThread;

namespace kivo::test {

// A slow network in front of a peer on 127.0.0.1: a byte relay that passes every chunk
// on untouched (TLS included) a fixed delay later, each way, and keeps each client
// connection as one connection to the peer, so that connection reuse stays as it is. A
// new connection's first bytes wait one round trip more: the TCP handshake a real
// network costs before the client may send. It runs on a thread of its own, so that
// work on the caller's thread does not lengthen the delay, and records every connection
// it takes.
class DelayRelay {
public:
    using Clock = std::chrono::steady_clock;
    struct Connection {
        Clock::time_point opened; // the client's connection came in
        bool tls = false;         // its first byte opens a TLS handshake record (0x16)
        // TLS: the client's flights, each sent after the peer had spoken, before the one
        // that carries its first application data: the handshake's round trips (1 for
        // TLS 1.3, 2 for TLS 1.2). Counted so far while the handshake runs.
        int handshakeTrips = 0;
        // When the client began to send, each time after the peer had spoken: its requests
        // (and its handshake's flights).
        QList<Clock::time_point> sends;
    };

    explicit DelayRelay(std::chrono::milliseconds oneWay);
    ~DelayRelay();
    DelayRelay(const DelayRelay &) = delete;
    DelayRelay &operator=(const DelayRelay &) = delete;

    bool start(quint16 targetPort);
    quint16 port() const { return m_port; }
    std::chrono::milliseconds oneWay() const { return m_oneWay; }

    QList<Connection> connections() const;

    struct Shared;
    class Worker;

private:
    std::chrono::milliseconds m_oneWay;
    quint16 m_port = 0;
    std::shared_ptr<Shared> m_shared;
    std::unique_ptr<QThread> m_thread;
    Worker *m_worker = nullptr;
};

} // namespace kivo::test

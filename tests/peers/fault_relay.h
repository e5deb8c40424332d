#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QTcpServer>

namespace kivo::test {

// A relay on 127.0.0.1 in front of a real peer that injects the answers the peer never
// gives (401 from the database, 5xx, bodies that are no JSON, silence, a dropped
// connection, an answer cut short, a server that stops reading) or holds the peer's own
// answer back. It relays one request per connection and records every request line it sees.
class FaultRelay : public QObject {
    Q_OBJECT
public:
    enum class Action {
        Forward,   // relay to the peer
        Respond,   // answer with `status`, `body` and `contentType` instead
        Hang,      // read the request, never answer
        Close,     // read the request, close without an answer
        StallRead, // stop reading once the request head is in, so the sender blocks
        Trickle,   // answer as Respond does, but the body one byte a second
        Hold,      // relay to the peer, but keep its answer until release()
    };
    struct Fault {
        QString pathContains; // matched against the path (without the query); empty matches all
        QByteArray method;    // empty matches all
        Action action = Action::Forward;
        int status = 500;
        QByteArray body;
        QByteArray contentType = "application/json";
        QByteArray location; // sent as "Location" when not empty (a redirect)
        // Respond: only the body's first `cutAfter` bytes are sent before the connection
        // closes, while the head announces all of it: a server whose connection breaks
        // mid-answer; < 0: the whole body.
        qsizetype cutAfter = -1;
        // Respond: "Transfer-Encoding: chunked" in place of a length; `body` is then sent
        // as the chunk coding itself (which the test writes, broken where it wants).
        bool chunked = false;
        int times = 1; // < 0: for ever
    };
    struct Seen {
        QByteArray method;
        QString path;
    };

    bool start(quint16 targetPort);
    quint16 port() const { return m_server.serverPort(); }
    QString origin() const;

    void addFault(const Fault &f) { m_faults.append(f); }
    void respond(const QString &pathContains, int status, const QByteArray &body, int times = 1,
                 const QByteArray &contentType = "application/json");
    // Answers `status` with "Location: <location>" instead.
    void redirect(const QString &pathContains, int status, const QByteArray &location, int times = 1);
    void clearFaults() { m_faults.clear(); }
    // Lets every answer held so far (Action::Hold) go on to its client.
    void release() { Q_EMIT released(); }

    const QList<Seen> &requests() const { return m_seen; }
    int count(const QString &pathContains, const QByteArray &method = {}) const;
    void clearRequests() { m_seen.clear(); }

Q_SIGNALS:
    void released();

private:
    void accepted();
    Fault decide(const QByteArray &method, const QString &path);

    QTcpServer m_server;
    quint16 m_target = 0;
    QList<Fault> m_faults;
    QList<Seen> m_seen;
};

// A listener whose accept queue is full, so that a new connection is never completed:
// the way to meet a connection time-out on loopback.
class StalledListener {
public:
    StalledListener() = default;
    StalledListener(const StalledListener &) = delete;
    StalledListener &operator=(const StalledListener &) = delete;
    ~StalledListener();
    bool start();
    quint16 port() const { return m_port; }

private:
    int m_fd = -1;
    QList<int> m_fillers;
    quint16 m_port = 0;
};

} // namespace kivo::test

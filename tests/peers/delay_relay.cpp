/*
 * Relays TCP between local clients and a local target port with a fixed delay added in each
 * direction, and records per-connection timing for tests. start() creates a worker thread whose
 * Worker listens on a free localhost port and wraps each accepted client in a Pipe; the Pipe opens
 * its own connection to the target and queues each direction's bytes with a due time, releasing
 * them from a single-shot timer. Each Pipe records, under Shared's mutex, when it opened, when the
 * client began each turn of speaking and, for TLS-looking traffic, how many client flights
 * preceded application data; connections() copies that record for the caller's thread. The
 * destructor deletes the Pipes on the worker thread before stopping it.
 */
#include "peers/delay_relay.h"

#include <QHostAddress>
#include <QMutex>
#include <QMutexLocker>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <deque>

namespace kivo::test {

// The DelayRelay, the Worker and every Pipe hold this through shared_ptr; the mutex is needed
// because Pipes write on the worker thread while connections() reads on the caller's.
struct DelayRelay::Shared {
    mutable QMutex mutex;
    QList<Connection> connections;
};

namespace {

using Clock = DelayRelay::Clock;
using std::chrono::milliseconds;

// One client connection and its own connection to the peer; the bytes of each way wait
// in a queue until they are due.
class Pipe : public QObject {
public:
    Pipe(QTcpSocket *client, quint16 target, milliseconds oneWay, std::shared_ptr<DelayRelay::Shared> shared,
         QObject *parent)
        : QObject(parent), m_oneWay(oneWay), m_opened(Clock::now()), m_shared(std::move(shared)), m_client(client),
          m_peer(new QTcpSocket(this))
    {
        // Parenting the client to the Pipe means deleting the Pipe also deletes both sockets.
        client->setParent(this);
        {
            QMutexLocker lock(&m_shared->mutex);
            // Entries are only ever appended, so this index stays valid for the Pipe's whole life.
            m_index = m_shared->connections.size();
            DelayRelay::Connection c;
            c.opened = m_opened;
            m_shared->connections.append(c);
        }
        for (Way *w : {&m_up, &m_down}) {
            w->timer.setSingleShot(true);
            w->timer.setTimerType(Qt::PreciseTimer);
        }
        m_up.to = m_peer;
        m_down.to = m_client;
        connect(&m_up.timer, &QTimer::timeout, this, [this] { pass(m_up); });
        connect(&m_down.timer, &QTimer::timeout, this, [this] { pass(m_down); });
        connect(m_client, &QTcpSocket::readyRead, this, [this] { fromClient(); });
        connect(m_peer, &QTcpSocket::readyRead, this, [this] { fromPeer(); });
        connect(m_client, &QTcpSocket::disconnected, this, [this] {
            fromClient();
            // The client's close takes the same delayed path as its data, so it never overtakes
            // bytes queued before it.
            queue(m_up, upDue(), {}, true);
            endIfDone();
        });
        connect(m_peer, &QTcpSocket::disconnected, this, [this] {
            fromPeer();
            queue(m_down, Clock::now() + m_oneWay, {}, true);
            endIfDone();
        });
        connect(m_peer, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
            // A peer that refused or dropped the connection: the client hears it one way later.
            if (m_peer->state() == QAbstractSocket::UnconnectedState && !m_down.closeQueued)
                queue(m_down, Clock::now() + m_oneWay, {}, true);
        });
        m_peer->connectToHost(QHostAddress::LocalHost, target);
        // Reads any bytes the client sent before readyRead was connected.
        fromClient();
    }

private:
    struct Item {
        Clock::time_point due;
        QByteArray bytes;
        bool close = false;
    };
    struct Way {
        QTcpSocket *to = nullptr;
        std::deque<Item> items;
        QTimer timer;
        bool closeQueued = false;
        bool closed = false;
    };

    // The client may send once the handshake's round trip is over, and its bytes then
    // take one way to the peer.
    Clock::time_point upDue() const { return std::max(Clock::now(), m_opened + 2 * m_oneWay) + m_oneWay; }

    void fromClient()
    {
        const QByteArray bytes = m_client->readAll();
        if (bytes.isEmpty())
            return;
        // Only the first read after the peer last spoke is timed, so sends holds one entry per
        // client turn, not per read.
        if (m_clientTurn) {
            m_clientTurn = false;
            QMutexLocker lock(&m_shared->mutex);
            m_shared->connections[m_index].sends.append(Clock::now());
        }
        scanClientBytes(bytes);
        queue(m_up, upDue(), bytes, false);
    }

    void fromPeer()
    {
        const QByteArray bytes = m_peer->readAll();
        if (bytes.isEmpty())
            return;
        m_peerSpoke = true;
        m_clientTurn = true;
        queue(m_down, Clock::now() + m_oneWay, bytes, false);
    }

    void queue(Way &w, Clock::time_point due, const QByteArray &bytes, bool close)
    {
        // Once a close is queued, later bytes and closes for that way are dropped, so each way
        // closes at most once.
        if (w.closeQueued)
            return;
        w.closeQueued = close;
        w.items.push_back(Item{due, bytes, close});
        // A running timer already targets the front item; a new item's due time is the current
        // time plus a fixed offset, so it is due no earlier than items already queued.
        if (!w.timer.isActive())
            schedule(w);
    }

    void schedule(Way &w)
    {
        if (w.items.empty())
            return;
        // Rounding up keeps the timer from firing before the item is due; for example, 2.3 ms left
        // gives 3 ms.
        const auto left = std::chrono::ceil<milliseconds>(w.items.front().due - Clock::now());
        w.timer.start(std::max<milliseconds>(left, milliseconds(0)));
    }

    void pass(Way &w)
    {
        while (!w.items.empty() && w.items.front().due <= Clock::now()) {
            const Item item = std::move(w.items.front());
            w.items.pop_front();
            // Bytes reach a socket only while it is connected or still connecting; otherwise they
            // are dropped. A close item marks the way closed even when the socket is already gone,
            // so endIfDone can still finish.
            const bool open = w.to->state() == QAbstractSocket::ConnectedState;
            if (item.close) {
                w.closed = true;
                if (open)
                    w.to->disconnectFromHost();
            } else if (open || w.to->state() == QAbstractSocket::ConnectingState) {
                w.to->write(item.bytes);
            }
        }
        schedule(w);
        endIfDone();
    }

    void endIfDone()
    {
        if (m_up.closed && m_down.closed && m_client->state() == QAbstractSocket::UnconnectedState &&
            m_peer->state() == QAbstractSocket::UnconnectedState)
            deleteLater();
    }

    // Follows the client's TLS records up to its first application data, counting its
    // flights: bytes sent after the peer has spoken begin a new one.
    void scanClientBytes(const QByteArray &bytes)
    {
        if (!m_scanning)
            return;
        if (m_first) {
            m_first = false;
            // The first client read decides: a first byte other than 0x16 stops the scan for good
            // and tls is never set.
            if (quint8(bytes.at(0)) != 0x16) {
                m_scanning = false;
                return;
            }
            QMutexLocker lock(&m_shared->mutex);
            m_shared->connections[m_index].tls = true;
        }
        // m_peerSpoke starts true, so the client's first bytes open flight 1.
        if (m_peerSpoke) {
            ++m_flights;
            m_peerSpoke = false;
        }
        int trips = m_flights;
        for (qsizetype i = 0; i < bytes.size() && m_scanning;) {
            // m_skip carries the rest of a record body across reads, and m_header gathers the
            // 5-byte header even when a read splits it.
            if (m_skip > 0) {
                const qsizetype n = std::min<qsizetype>(m_skip, bytes.size() - i);
                m_skip -= n;
                i += n;
                continue;
            }
            m_header += bytes.at(i++);
            if (m_header.size() < 5)
                continue;
            const quint8 type = quint8(m_header.at(0));
            // The record length is big-endian in header bytes 3 and 4: 0x01 0x2c gives 300 bytes
            // to skip.
            m_skip = (qsizetype(quint8(m_header.at(3))) << 8) | quint8(m_header.at(4));
            m_header.clear();
            if (type == 0x17) { // application data: the handshake is over
                m_scanning = false;
                // The flight carrying application data is not a handshake trip: a first flight,
                // the peer's answer, then a second flight ending in application data gives 2 - 1 =
                // 1.
                trips = m_flights - 1;
            }
        }
        QMutexLocker lock(&m_shared->mutex);
        // Updated after every scanned read, so the count stays current before application data
        // appears.
        m_shared->connections[m_index].handshakeTrips = trips;
    }

    const milliseconds m_oneWay;
    const Clock::time_point m_opened;
    std::shared_ptr<DelayRelay::Shared> m_shared;
    qsizetype m_index = 0;
    QTcpSocket *m_client;
    QTcpSocket *m_peer;
    Way m_up, m_down;
    bool m_clientTurn = true;
    // The TLS scan.
    bool m_scanning = true;
    bool m_first = true;
    bool m_peerSpoke = true;
    int m_flights = 0;
    QByteArray m_header;
    qsizetype m_skip = 0;
};

} // namespace

class DelayRelay::Worker : public QObject {
public:
    Worker(milliseconds oneWay, std::shared_ptr<Shared> shared) : m_oneWay(oneWay), m_shared(std::move(shared)) {}

    quint16 listen(quint16 target)
    {
        auto *server = new QTcpServer(this);
        connect(server, &QTcpServer::newConnection, this, [this, server, target] {
            // Drains every pending connection per signal; each Pipe is a child of the Worker,
            // which the destructor relies on.
            while (QTcpSocket *client = server->nextPendingConnection())
                new Pipe(client, target, m_oneWay, m_shared, this);
        });
        // Port 0 lets the system choose a free port; a failed listen returns 0, which start()
        // reports as failure.
        return server->listen(QHostAddress::LocalHost, 0) ? server->serverPort() : 0;
    }

private:
    milliseconds m_oneWay;
    std::shared_ptr<Shared> m_shared;
};

DelayRelay::DelayRelay(milliseconds oneWay) : m_oneWay(oneWay), m_shared(std::make_shared<Shared>()) {}

DelayRelay::~DelayRelay()
{
    // Without start() there is no thread or worker to tear down.
    if (!m_thread)
        return;
    Worker *worker = m_worker;
    QMetaObject::invokeMethod(
        worker,
        [worker] {
            // Runs on the worker thread and blocks the caller until done, so the server and Pipes
            // are deleted on the thread that owns their sockets; detaching the Worker from any
            // thread then lets it be deleted here once the thread has stopped.
            qDeleteAll(worker->children());
            worker->moveToThread(nullptr);
        },
        Qt::BlockingQueuedConnection);
    m_thread->quit();
    m_thread->wait();
    delete worker;
}

bool DelayRelay::start(quint16 targetPort)
{
    // A second start() returns false and leaves the running relay alone.
    if (m_thread)
        return false;
    m_thread = std::make_unique<QThread>();
    m_thread->setObjectName(QStringLiteral("delay relay"));
    m_worker = new Worker(m_oneWay, m_shared);
    // Moved before listen() runs, so the server and every Pipe are created on the worker thread
    // and handle their events there.
    m_worker->moveToThread(m_thread.get());
    m_thread->start();
    quint16 port = 0;
    QMetaObject::invokeMethod(
        m_worker, [this, targetPort, &port] { port = m_worker->listen(targetPort); }, Qt::BlockingQueuedConnection);
    m_port = port;
    return m_port != 0;
}

QList<DelayRelay::Connection> DelayRelay::connections() const
{
    // Returns a copy taken under the lock, so the caller can inspect it while Pipes keep updating.
    QMutexLocker lock(&m_shared->mutex);
    return m_shared->connections;
}

} // namespace kivo::test

#include "peers/fault_relay.h"

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kivo::test {

namespace {

QByteArray reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// Forces "Connection: close" into an HTTP head, so each side knows this exchange is the
// connection's last.
QByteArray withConnectionClose(const QByteArray &head)
{
    QList<QByteArray> lines = head.split('\n');
    QByteArray out;
    for (int i = 0; i < lines.size(); ++i) {
        QByteArray line = lines[i];
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.isEmpty())
            continue;
        if (i > 0 && line.toLower().startsWith("connection:"))
            continue;
        out += line + "\r\n";
    }
    return out + "Connection: close\r\n\r\n";
}

// One client connection: collects the request, then acts.
class RelayConnection : public QObject {
public:
    RelayConnection(QTcpSocket *client, FaultRelay *relay, quint16 target,
                    std::function<FaultRelay::Fault(const QByteArray &, const QString &)> decide)
        : QObject(client), m_client(client), m_target(target), m_decide(std::move(decide))
    {
        connect(relay, &FaultRelay::released, this, &RelayConnection::release);
        connect(client, &QTcpSocket::readyRead, this, &RelayConnection::readClient);
        connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
    }

private:
    void readClient()
    {
        if (m_stalled)
            return;
        m_in += m_client->readAll();
        if (m_headEnd < 0) {
            m_headEnd = m_in.indexOf("\r\n\r\n");
            if (m_headEnd < 0)
                return;
            const QByteArray head = m_in.left(m_headEnd);
            const QList<QByteArray> requestLine = head.left(head.indexOf("\r\n")).split(' ');
            m_method = requestLine.value(0);
            const QByteArray target = requestLine.value(1);
            m_path = QString::fromUtf8(target.left(target.indexOf('?') < 0 ? target.size() : target.indexOf('?')));
            for (const QByteArray &line : head.split('\n')) {
                if (line.toLower().startsWith("content-length:"))
                    m_length = line.mid(15).trimmed().toLongLong();
            }
            m_fault = m_decide(m_method, m_path);
            if (m_fault.action == FaultRelay::Action::StallRead) {
                m_stalled = true;
                m_client->setReadBufferSize(1);
                return;
            }
        }
        if (m_in.size() - (m_headEnd + 4) < m_length)
            return;
        act();
    }

    void act()
    {
        switch (m_fault.action) {
        case FaultRelay::Action::Respond:
        case FaultRelay::Action::Trickle: {
            QByteArray out = "HTTP/1.1 " + QByteArray::number(m_fault.status) + ' ' + reason(m_fault.status) + "\r\n";
            out += "Content-Type: " + m_fault.contentType + "\r\n";
            if (!m_fault.location.isEmpty())
                out += "Location: " + m_fault.location + "\r\n";
            if (m_fault.chunked)
                out += "Transfer-Encoding: chunked\r\n";
            else
                out += "Content-Length: " + QByteArray::number(m_fault.body.size()) + "\r\n";
            out += "Connection: close\r\n\r\n";
            if (m_fault.action == FaultRelay::Action::Trickle) {
                m_client->write(out);
                trickle(0);
                return;
            }
            m_client->write(out + (m_fault.cutAfter >= 0 ? m_fault.body.left(m_fault.cutAfter) : m_fault.body));
            m_client->disconnectFromHost();
            return;
        }
        case FaultRelay::Action::Hang:
        case FaultRelay::Action::StallRead:
            return;
        case FaultRelay::Action::Close:
            m_client->abort();
            return;
        case FaultRelay::Action::Forward:
        case FaultRelay::Action::Hold:
            break;
        }
        m_upstream = new QTcpSocket(this);
        connect(m_upstream, &QTcpSocket::connected, this, [this] {
            m_upstream->write(withConnectionClose(m_in.left(m_headEnd + 4)) + m_in.mid(m_headEnd + 4));
        });
        connect(m_upstream, &QTcpSocket::readyRead, this, [this] {
            QByteArray data = m_upstream->readAll();
            if (!m_answerHeadDone) {
                m_answer += data;
                const qsizetype end = m_answer.indexOf("\r\n\r\n");
                if (end < 0)
                    return;
                m_answerHeadDone = true;
                data = withConnectionClose(m_answer.left(end + 4)) + m_answer.mid(end + 4);
            }
            if (m_fault.action == FaultRelay::Action::Hold)
                m_held += data;
            else if (m_client)
                m_client->write(data);
        });
        connect(m_upstream, &QTcpSocket::disconnected, this, [this] {
            if (m_fault.action == FaultRelay::Action::Hold)
                m_upstreamDone = true;
            else if (m_client)
                m_client->disconnectFromHost();
        });
        connect(m_upstream, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError e) {
            if (e != QAbstractSocket::RemoteHostClosedError && m_client)
                m_client->abort();
        });
        m_upstream->connectToHost(QHostAddress::LocalHost, m_target);
    }

    // A held answer goes on, whole, and what the peer sends from now on follows it.
    void release()
    {
        if (m_fault.action != FaultRelay::Action::Hold)
            return;
        m_fault.action = FaultRelay::Action::Forward;
        if (!m_client)
            return;
        m_client->write(m_held);
        m_held.clear();
        if (m_upstreamDone)
            m_client->disconnectFromHost();
    }

    // One byte of the body now, the next a second later, until the client goes.
    void trickle(qsizetype at)
    {
        if (!m_client || m_client->state() != QAbstractSocket::ConnectedState || at >= m_fault.body.size())
            return;
        m_client->write(m_fault.body.mid(at, 1));
        QTimer::singleShot(1000, this, [this, at] { trickle(at + 1); });
    }

    QPointer<QTcpSocket> m_client;
    QTcpSocket *m_upstream = nullptr;
    quint16 m_target;
    std::function<FaultRelay::Fault(const QByteArray &, const QString &)> m_decide;
    QByteArray m_in;
    qsizetype m_headEnd = -1;
    qint64 m_length = 0;
    QByteArray m_method;
    QString m_path;
    FaultRelay::Fault m_fault;
    bool m_stalled = false;
    QByteArray m_answer;
    bool m_answerHeadDone = false;
    QByteArray m_held;          // Hold: the peer's answer so far
    bool m_upstreamDone = false; // Hold: the peer has closed
};

} // namespace

bool FaultRelay::start(quint16 targetPort)
{
    m_target = targetPort;
    connect(&m_server, &QTcpServer::newConnection, this, &FaultRelay::accepted, Qt::UniqueConnection);
    return m_server.listen(QHostAddress::LocalHost, 0);
}

QString FaultRelay::origin() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(port());
}

void FaultRelay::respond(const QString &pathContains, int status, const QByteArray &body, int times,
                         const QByteArray &contentType)
{
    Fault f;
    f.pathContains = pathContains;
    f.action = Action::Respond;
    f.status = status;
    f.body = body;
    f.contentType = contentType;
    f.times = times;
    addFault(f);
}

void FaultRelay::redirect(const QString &pathContains, int status, const QByteArray &location, int times)
{
    Fault f;
    f.pathContains = pathContains;
    f.action = Action::Respond;
    f.status = status;
    f.location = location;
    f.times = times;
    addFault(f);
}

int FaultRelay::count(const QString &pathContains, const QByteArray &method) const
{
    int n = 0;
    for (const Seen &s : m_seen) {
        if (s.path.contains(pathContains) && (method.isEmpty() || s.method == method))
            ++n;
    }
    return n;
}

FaultRelay::Fault FaultRelay::decide(const QByteArray &method, const QString &path)
{
    m_seen.append(Seen{method, path});
    for (int i = 0; i < m_faults.size(); ++i) {
        Fault &f = m_faults[i];
        if (!path.contains(f.pathContains) || (!f.method.isEmpty() && f.method != method))
            continue;
        const Fault chosen = f;
        if (f.times > 0 && --f.times == 0)
            m_faults.removeAt(i);
        return chosen;
    }
    return Fault{};
}

void FaultRelay::accepted()
{
    while (QTcpSocket *client = m_server.nextPendingConnection())
        new RelayConnection(client, this, m_target, [this](const QByteArray &m, const QString &p) { return decide(m, p); });
}

StalledListener::~StalledListener()
{
    for (int fd : m_fillers)
        ::close(fd);
    if (m_fd >= 0)
        ::close(m_fd);
}

bool StalledListener::start()
{
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (m_fd < 0)
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(m_fd, 0) != 0)
        return false;
    socklen_t len = sizeof addr;
    ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    // Never accept; connect until one connection no longer completes.
    for (int i = 0; i < 16; ++i) {
        const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        m_fillers << c;
        ::connect(c, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        pollfd p{c, POLLOUT, 0};
        if (::poll(&p, 1, 200) == 0)
            return true;
    }
    return false;
}

} // namespace kivo::test

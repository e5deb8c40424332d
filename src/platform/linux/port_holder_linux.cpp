// Listeners from the kernel's socket diagnostics (this network namespace's; /proc/net/tcp
// and tcp6 where those cannot be asked), their owners by the socket inodes among the
// engine's file descriptors. Both are asked many times while an engine starts: the
// diagnostics return the listening sockets alone, where reading /proc/net/tcp walks every
// connection of the machine.
#include "platform/port_holder.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QtEndian>

#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>

namespace kivo {
namespace {

// An address field of /proc/net/tcp*: 32-bit words in hex, each in host byte order.
QByteArray addressBytes(const QByteArray &hex)
{
    QByteArray bytes;
    for (qsizetype i = 0; i + 8 <= hex.size(); i += 8) {
        bool ok = false;
        const quint32 word = hex.mid(i, 8).toUInt(&ok, 16);
        if (!ok)
            return QByteArray();
        char raw[4];
        qToUnaligned(word, raw);
        bytes.append(raw, 4);
    }
    return bytes;
}

bool takesLoopback(const QByteArray &address)
{
    static const QByteArray v4Loopback("\x7f\x00\x00\x01", 4);
    static const QByteArray v4Any(4, '\0');
    static const QByteArray v6Any(16, '\0');
    static const QByteArray v6MappedLoopback = QByteArray(10, '\0') + QByteArray("\xff\xff\x7f\x00\x00\x01", 6);
    return address == v4Loopback || address == v4Any || address == v6Any || address == v6MappedLoopback;
}

// Inodes of the sockets listening on `port`, by one socket-diagnostics dump per address
// family; nothing when the kernel cannot be asked.
std::optional<QSet<quint64>> diagListenerInodes(quint16 port)
{
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return std::nullopt;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    QSet<quint64> inodes;
    for (const int family : {AF_INET, AF_INET6}) {
        struct {
            nlmsghdr header;
            inet_diag_req_v2 request;
        } message{};
        message.header.nlmsg_len = sizeof message;
        message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        message.request.sdiag_family = quint8(family);
        message.request.sdiag_protocol = IPPROTO_TCP;
        message.request.idiag_states = 1U << TCP_LISTEN;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) < 0)
            return std::nullopt;
        bool done = false;
        while (!done) {
            alignas(nlmsghdr) char buffer[16384];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return std::nullopt;
            int left = int(n);
            for (auto *h = reinterpret_cast<nlmsghdr *>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
                if (h->nlmsg_type == NLMSG_DONE) {
                    done = true;
                    break;
                }
                if (h->nlmsg_type == NLMSG_ERROR)
                    return std::nullopt;
                if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                    continue;
                const auto *msg = static_cast<const inet_diag_msg *>(NLMSG_DATA(h));
                if (ntohs(msg->id.idiag_sport) != port)
                    continue;
                // Already in network byte order, as addressBytes() gives /proc's fields.
                const QByteArray address(reinterpret_cast<const char *>(msg->id.idiag_src), family == AF_INET ? 4 : 16);
                if (takesLoopback(address))
                    inodes.insert(msg->idiag_inode);
            }
        }
    }
    return inodes;
}

// Inodes of the sockets listening on `port`.
QSet<quint64> listenerInodes(quint16 port)
{
    if (const std::optional<QSet<quint64>> asked = diagListenerInodes(port))
        return *asked;

    QSet<quint64> inodes;
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile f{QString::fromLatin1(table)};
        if (!f.open(QIODevice::ReadOnly))
            continue;
        f.readLine(); // the header
        while (!f.atEnd()) {
            const QList<QByteArray> fields = f.readLine().simplified().split(' ');
            // sl local rem st tx:rx tr:when retr uid timeout inode ...
            if (fields.size() < 10 || fields[3] != "0A")
                continue;
            const QList<QByteArray> local = fields[1].split(':');
            if (local.size() != 2 || local[1].toUShort(nullptr, 16) != port || !takesLoopback(addressBytes(local[0])))
                continue;
            inodes.insert(fields[9].toULongLong());
        }
    }
    return inodes;
}

// The children of `pid`, from its threads' lists; nothing where the kernel keeps none.
std::optional<QList<qint64>> childrenOf(qint64 pid)
{
    const QByteArray tasks = "/proc/" + QByteArray::number(pid) + "/task";
    DIR *d = ::opendir(tasks.constData());
    if (d == nullptr)
        return QList<qint64>{}; // gone meanwhile
    QList<qint64> children;
    bool listed = true;
    while (const dirent *e = ::readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        QFile f(QString::fromLatin1(tasks + '/' + e->d_name + "/children"));
        if (!f.open(QIODevice::ReadOnly)) {
            if (!QFileInfo::exists(f.fileName()) && QFileInfo::exists(QString::fromLatin1(tasks + '/' + e->d_name)))
                listed = false;
            continue;
        }
        for (const QByteArray &child : f.readAll().simplified().split(' ')) {
            bool ok = false;
            const qint64 c = child.toLongLong(&ok);
            if (ok)
                children << c;
        }
    }
    ::closedir(d);
    if (!listed)
        return std::nullopt;
    return children;
}

// The process and all its descendants, by every process's parent.
QSet<qint64> processTreeByScan(qint64 root)
{
    QHash<qint64, QList<qint64>> children;
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &name : pids) {
        bool ok = false;
        const qint64 pid = name.toLongLong(&ok);
        if (!ok)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        // "pid (comm) state ppid ...": the name may hold blanks and parentheses.
        const QList<QByteArray> rest = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (rest.size() > 1)
            children[rest[1].toLongLong()].append(pid);
    }
    QSet<qint64> tree{root};
    QList<qint64> todo{root};
    while (!todo.isEmpty()) {
        for (qint64 child : children.value(todo.takeLast())) {
            if (!tree.contains(child)) {
                tree.insert(child);
                todo.append(child);
            }
        }
    }
    return tree;
}

// The process and all its descendants.
QSet<qint64> processTree(qint64 root)
{
    QSet<qint64> tree{root};
    QList<qint64> todo{root};
    while (!todo.isEmpty()) {
        const std::optional<QList<qint64>> children = childrenOf(todo.takeLast());
        if (!children)
            return processTreeByScan(root);
        for (qint64 child : *children) {
            if (!tree.contains(child)) {
                tree.insert(child);
                todo.append(child);
            }
        }
    }
    return tree;
}

QSet<quint64> socketInodesOf(const QSet<qint64> &pids)
{
    QSet<quint64> inodes;
    for (qint64 pid : pids) {
        const QByteArray dir = "/proc/" + QByteArray::number(pid) + "/fd";
        DIR *d = ::opendir(dir.constData());
        if (d == nullptr)
            continue;
        while (const dirent *e = ::readdir(d)) {
            char target[64];
            const QByteArray path = dir + '/' + e->d_name;
            const ssize_t n = ::readlink(path.constData(), target, sizeof target);
            if (n <= 0)
                continue;
            const QByteArray link(target, n);
            if (link.startsWith("socket:[") && link.endsWith(']'))
                inodes.insert(link.mid(8, link.size() - 9).toULongLong());
        }
        ::closedir(d);
    }
    return inodes;
}

} // namespace

PortHolder portHolder(quint16 port, qint64 enginePid)
{
    const QSet<quint64> listeners = listenerInodes(port);
    if (listeners.isEmpty())
        return PortHolder::nobody;
    if (enginePid <= 0)
        return PortHolder::other;
    const QSet<quint64> engine = socketInodesOf(processTree(enginePid));
    for (quint64 inode : listeners) {
        if (!engine.contains(inode))
            return PortHolder::other;
    }
    return PortHolder::engine;
}

} // namespace kivo

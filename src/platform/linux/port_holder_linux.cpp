// Listeners from /proc/net/tcp and tcp6 (this network namespace's), their owners by the
// socket inodes among the engine's file descriptors.
#include "platform/port_holder.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QSet>
#include <QtEndian>

#include <dirent.h>
#include <unistd.h>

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

// Inodes of the sockets listening on `port`.
QSet<quint64> listenerInodes(quint16 port)
{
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

// The process and all its descendants.
QSet<qint64> processTree(qint64 root)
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

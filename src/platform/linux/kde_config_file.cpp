/*
 * Reads and edits one group of a KDE-style ini file in place, keeping every other line byte for
 * byte. load splits the file into Lines that parse sorts into group headers, entries and
 * everything else. read scans the group's plain-keyed entries and unescapes their values. write
 * takes KConfig's lock file and drops the plain entries it changes. It inserts the new entries
 * after the group's entries, or in a new group at the end, and refuses locked-down files, groups
 * and keys. It then saves atomically and reads back.
 */
#include "platform/linux/kde_config_file.h"

#include "core/failures.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QSaveFile>

namespace kivo {
namespace {

enum class LineKind { other, group, entry };

struct Line {
    LineKind kind = LineKind::other;
    QByteArray raw; // written back as it was read, whatever its encoding
    QString group;      // for group lines: the header without its flags
    bool locked = false; // "[$i]" on a group header or an entry key
    QString key;        // for entries: the key without options
    bool plainKey = false; // no locale or other options on the key
    // The value as written in the file, still escaped; unescape turns it into the real value.
    QString rawValue;
};

Line parse(const QByteArray &raw)
{
    Line l;
    l.raw = raw;
    // The text is decoded only to classify the line; raw keeps the bytes, so a line that is not
    // valid UTF-8 survives a rewrite unchanged.
    const QString t = QString::fromUtf8(raw).trimmed();
    if (t.isEmpty() || t.startsWith(QLatin1Char('#')))
        return l;
    if (t.startsWith(QLatin1Char('['))) {
        l.kind = LineKind::group;
        QString header = t;
        // Only a trailing "[$i]" marks a locked group: "[G][$i]" gives group "[G]" and locked, and
        // a bare "[$i]" gives an empty, locked group.
        if (header.endsWith(QLatin1String("[$i]"))) {
            l.locked = true;
            header.chop(4);
        }
        l.group = header;
        return l;
    }
    const qsizetype eq = t.indexOf(QLatin1Char('='));
    // A line with no '=', or with '=' as its first character, has no key and stays of kind other.
    if (eq <= 0)
        return l;
    l.kind = LineKind::entry;
    const QString key = t.left(eq).trimmed();
    // Options follow the key in brackets: "Name[de]=x" gives key "Name", which is not plain, and
    // "Name[$i]=x" is also locked.
    const qsizetype options = key.indexOf(QLatin1Char('['));
    l.key = options < 0 ? key : key.left(options);
    l.plainKey = options < 0;
    l.locked = options >= 0 && key.mid(options).contains(QLatin1String("$i"));
    l.rawValue = t.mid(eq + 1).trimmed();
    return l;
}

QList<Line> load(const QString &path)
{
    QList<Line> lines;
    QFile f(path);
    // A missing or unreadable file gives no lines, so write then builds the file from nothing.
    if (!f.open(QIODevice::ReadOnly))
        return lines;
    QList<QByteArray> raws = f.readAll().split('\n');
    // A final newline leaves an empty last piece; dropping it keeps a rewrite from adding a blank
    // line each time.
    if (!raws.isEmpty() && raws.back().isEmpty())
        raws.removeLast();
    for (const QByteArray &r : std::as_const(raws))
        lines << parse(r);
    return lines;
}

} // namespace

KdeConfigFile::KdeConfigFile(QString path, QString group) : m_path(std::move(path)), m_group(std::move(group)) {}

QString KdeConfigFile::escape(const QString &value)
{
    QString out;
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value[i];
        if (c == u'\\')
            out += QLatin1String("\\\\");
        else if (c == u'\n')
            out += QLatin1String("\\n");
        else if (c == u'\t')
            out += QLatin1String("\\t");
        else if (c == u'\r')
            out += QLatin1String("\\r");
        else if (c == u' ' && (i == 0 || i == value.size() - 1))
            out += QLatin1String("\\s");
        else if (c.unicode() < 0x20)
            out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}

QString KdeConfigFile::unescape(const QString &text)
{
    QString out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        // A backslash that ends the text is kept as it is.
        if (c != u'\\' || i + 1 == text.size()) {
            out += c;
            continue;
        }
        const QChar n = text[++i];
        if (n == u's')
            out += u' ';
        else if (n == u't')
            out += u'\t';
        else if (n == u'n')
            out += u'\n';
        else if (n == u'r')
            out += u'\r';
        else if (n == u'\\')
            out += u'\\';
        else if (n == u'x' && i + 2 < text.size()) {
            bool ok = false;
            const ushort code = text.mid(i + 1, 2).toUShort(&ok, 16);
            if (ok) {
                out += QChar(code);
                i += 2;
            } else {
                // If the two characters are not hex, "\x" is kept and those characters are then
                // read as ordinary text.
                out += QLatin1String("\\x");
            }
        } else {
            // KConfig keeps unknown escapes (list separators among them) as written.
            out += u'\\';
            out += n;
        }
    }
    return out;
}

QMap<QString, QString> KdeConfigFile::read(const QStringList &keys) const
{
    QMap<QString, QString> out;
    // Headers are compared whole, brackets included, so "[A][B]" never matches "[A]".
    const QString header = QLatin1Char('[') + m_group + QLatin1Char(']');
    bool inGroup = false;
    for (const Line &l : load(m_path)) {
        if (l.kind == LineKind::group)
            inGroup = l.group == header;
        else if (inGroup && l.kind == LineKind::entry && l.plainKey && keys.contains(l.key))
            out.insert(l.key, unescape(l.rawValue));
    }
    return out;
}

void KdeConfigFile::write(const QList<std::pair<QString, std::optional<QString>>> &changes) const
{
    // The folder is made first so that the lock file and the saved file can both be created.
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    // The lock KConfig takes around its own writes.
    QLockFile lock(m_path + QStringLiteral(".lock"));
    // Waits up to two seconds for another writer before giving up.
    if (!lock.tryLock(2000))
        throw AppException(QStringLiteral("%1 is locked by another program").arg(m_path));

    QList<Line> lines = load(m_path);
    const QString header = QLatin1Char('[') + m_group + QLatin1Char(']');
    QMap<QString, std::optional<QString>> pending;
    for (const auto &[key, value] : changes)
        pending.insert(key, value);

    QList<QByteArray> out;
    bool inGroup = false;
    bool beforeGroups = true;
    qsizetype insertAt = -1; // after the last line of the first matching group
    for (const Line &l : std::as_const(lines)) {
        if (l.kind == LineKind::group) {
            // "[$i]" ahead of every group locks the whole file.
            if (beforeGroups && l.locked && l.group.isEmpty())
                throw AppException(QStringLiteral("%1 is locked down").arg(m_path));
            beforeGroups = false;
            inGroup = l.group == header;
            if (inGroup && l.locked)
                throw AppException(QStringLiteral("%1 %2 is locked down").arg(m_path, header));
            out << l.raw;
            // The insertion point starts right after the header, so a group with no entries gets
            // its new lines there.
            if (inGroup && insertAt < 0)
                insertAt = out.size();
            continue;
        }
        // Plain entries of changed keys are dropped and written again below. Optioned entries of
        // the same key stay, but a locked one still refuses the whole write.
        if (inGroup && l.kind == LineKind::entry && pending.contains(l.key)) {
            if (l.locked)
                throw AppException(QStringLiteral("%1 %2 is locked down").arg(m_path, l.key));
            if (l.plainKey)
                continue; // rewritten below
        }
        out << l.raw;
        // Each entry of a matching group moves the insertion point to just after it, so comments
        // or blank lines after the last entry stay below the new ones.
        if (inGroup && insertAt >= 0 && l.kind == LineKind::entry)
            insertAt = out.size();
    }
    QList<QByteArray> entries;
    for (const auto &[key, value] : changes) {
        // A nullopt value means delete: its old line was dropped above and nothing replaces it.
        if (value)
            entries << (key + QLatin1Char('=') + escape(*value)).toUtf8();
    }
    if (insertAt < 0) {
        // When the group is missing and the changes are all deletions, nothing is written, not
        // even the file.
        if (entries.isEmpty())
            return; // nothing to delete where the group does not exist
        if (!out.isEmpty() && !out.back().trimmed().isEmpty())
            out << QByteArray();
        out << header.toUtf8();
        insertAt = out.size();
    }
    // New entries keep the order of changes: keys A then B land as A= then B= at the insertion
    // point.
    for (qsizetype i = 0; i < entries.size(); ++i)
        out.insert(insertAt + i, entries[i]);

    // QSaveFile writes a temporary file and renames it on commit, so no reader ever sees a
    // half-written file.
    QSaveFile f(m_path);
    const QByteArray data = out.join('\n') + '\n';
    if (!f.open(QIODevice::WriteOnly) || f.write(data) != data.size() || !f.commit())
        throw AppException(QStringLiteral("cannot write %1: %2").arg(m_path, f.errorString()));

    // Read back: what KDE's programs will read is what counts.
    QStringList keys;
    for (const auto &change : changes)
        keys << change.first;
    const QMap<QString, QString> now = read(keys);
    QStringList notTaken;
    for (const auto &[key, value] : changes) {
        // A set key must read back with its value, and a deleted key must be absent. read
        // unescapes, so a value with a leading space is compared after its \s round trip.
        if (value ? now.value(key) != *value || !now.contains(key) : now.contains(key))
            notTaken << key;
    }
    if (!notTaken.isEmpty())
        throw AppException(QStringLiteral("%1 did not take the change (%2 read back otherwise)").arg(m_path, notTaken.join(QStringLiteral(", "))));
}

} // namespace kivo

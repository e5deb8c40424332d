/*
 * Manages an XDG autostart desktop entry for the executable given to setup(). enable() writes the
 * entry atomically, disable() deletes it, and isEnabled() reads it back. Every public call first
 * checks that setup() ran, then derives the file name from the trimmed, lowercased name.
 * execValue() builds the Exec value by quoting and then applying string escapes, and
 * execArguments() undoes both in reverse order. isEnabled() therefore compares the executable the
 * entry really runs with the stored path, not the raw text.
 */
#include "platform/linux/xdg_launch_at_startup.h"

#include "core/failures.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

namespace kivo {
namespace {

// An unset, empty or relative XDG_CONFIG_HOME is not an absolute path, so each of these falls back
// to ~/.config.
QString configHome()
{
    // Relative values are invalid and must be ignored.
    const QString xdg = qEnvironmentVariable("XDG_CONFIG_HOME");
    return QDir::isAbsolutePath(xdg) ? xdg : QDir::homePath() + QStringLiteral("/.config");
}

// The escapes of a desktop entry's string values.
QString escapeString(const QString &s)
{
    QString out;
    for (const QChar c : s) {
        switch (c.unicode()) {
        case '\\': out += QLatin1String("\\\\"); break;
        case '\n': out += QLatin1String("\\n"); break;
        case '\t': out += QLatin1String("\\t"); break;
        case '\r': out += QLatin1String("\\r"); break;
        default: out += c;
        }
    }
    // Only a leading space takes "\s". readEntry trims values after '=', so without the escape a
    // value " x" would come back as "x".
    if (out.startsWith(QLatin1Char(' ')))
        out.replace(0, 1, QStringLiteral("\\s"));
    return out;
}

// Reverses escapeString. A backslash followed by s, n, t, r or another backslash becomes that
// character. A lone trailing backslash, or an unknown escape such as "\q", is copied as written,
// so "a\qb" comes back unchanged.
QString unescapeString(const QString &s)
{
    QString out;
    for (qsizetype i = 0; i < s.size(); ++i) {
        if (s[i] != QLatin1Char('\\') || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        // The index moves onto the escape's letter here, so the loop's ++i continues after it.
        const QChar next = s[++i];
        switch (next.unicode()) {
        case 's': out += QLatin1Char(' '); break;
        case 'n': out += QLatin1Char('\n'); break;
        case 't': out += QLatin1Char('\t'); break;
        case 'r': out += QLatin1Char('\r'); break;
        case '\\': out += next; break;
        default: out += QLatin1Char('\\') + QString(next); // unknown: kept as written
        }
    }
    return out;
}

// The [Desktop Entry] group's keys, values as written.
QHash<QString, QString> readEntry(const QByteArray &content)
{
    QHash<QString, QString> keys;
    bool inGroup = false;
    // A group header switches inGroup, so keys of any other group are skipped. Comment lines and
    // lines with no key before '=' (eq of -1 or 0) are skipped too.
    for (const QByteArray &raw : content.split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            inGroup = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (!inGroup || line.startsWith(QLatin1Char('#')) || eq <= 0)
            continue;
        const QString key = line.left(eq).trimmed();
        // The first occurrence of a key in the group wins; later duplicates are ignored.
        if (!keys.contains(key))
            keys.insert(key, line.mid(eq + 1).trimmed());
    }
    return keys;
}

} // namespace

// Only stores the values; they are checked by requireSetup() when an entry is touched.
void XdgLaunchAtStartup::setup(const QString &appName, const QString &appPath)
{
    m_name = appName;
    m_path = appPath;
}

void XdgLaunchAtStartup::requireSetup() const
{
    // A name of only whitespace would give an empty file id, so it counts as not set up.
    if (m_name.trimmed().isEmpty() || m_path.isEmpty())
        throw AppException(QStringLiteral("launch at start-up is not set up"));
}

QString XdgLaunchAtStartup::entryPath() const
{
    // A desktop file id has letters, digits, "-", "_" and "." only.
    QString id;
    // Each character outside the allowed set becomes '_', after trimming and lowercasing: "My App"
    // gives "my_app.desktop", and a non-ASCII letter also becomes '_'.
    for (const QChar c : m_name.trimmed().toLower()) {
        const bool plain = (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
                           || c == QLatin1Char('-') || c == QLatin1Char('_') || c == QLatin1Char('.');
        id += plain ? c : QLatin1Char('_');
    }
    return configHome() + QStringLiteral("/autostart/") + id + QStringLiteral(".desktop");
}

QString XdgLaunchAtStartup::execValue(const QString &path)
{
    // Inside double quotes '"', '`', '$' and '\' take a backslash; '%' is doubled so that
    // it is no field code; then the value gets the escapes of every string value.
    QString quoted = QStringLiteral("\"");
    for (const QChar c : path) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        quoted += c;
        // For "/opt/a%b" the quoted text is "/opt/a%%b". For "a$b" it is "a\$b", and escapeString
        // then doubles that backslash in the file.
        if (c == QLatin1Char('%'))
            quoted += c;
    }
    quoted += QLatin1Char('"');
    return escapeString(quoted);
}

// Outside quotes, spaces and tabs split arguments and "%%" gives '%'. Inside quotes, a backslash
// takes the next character literally and "%%" gives '%'. An unterminated quote yields an empty
// list, which never equals the one-element list isEnabled() expects.
QStringList XdgLaunchAtStartup::execArguments(const QString &value)
{
    const QString s = unescapeString(value);
    QStringList args;
    QString current;
    bool inArg = false;
    for (qsizetype i = 0; i < s.size(); ++i) {
        const QChar c = s[i];
        if (c == QLatin1Char('"')) {
            // Set on the quote itself, so that "" still yields one empty argument.
            inArg = true;
            for (++i;; ++i) {
                if (i >= s.size())
                    return {}; // unterminated quote
                if (s[i] == QLatin1Char('"'))
                    break;
                // A backslash is dropped and the next character is kept as is; of "%%" one '%' is
                // kept. A backslash right before the end is kept, and the next round then reports
                // the unterminated quote.
                if ((s[i] == QLatin1Char('\\') || s[i] == QLatin1Char('%')) && i + 1 < s.size()
                    && (s[i] == QLatin1Char('\\') || s[i + 1] == QLatin1Char('%')))
                    ++i;
                current += s[i];
            }
        } else if (c == QLatin1Char(' ') || c == QLatin1Char('\t')) {
            // inArg tells an empty quoted argument apart from a run of separators, which adds
            // nothing.
            if (inArg)
                args << current;
            current.clear();
            inArg = false;
        } else if (c == QLatin1Char('%') && i + 1 < s.size() && s[i + 1] == QLatin1Char('%')) {
            current += c;
            ++i;
            inArg = true;
        } else {
            current += c;
            inArg = true;
        }
    }
    if (inArg)
        args << current;
    return args;
}

void XdgLaunchAtStartup::enable()
{
    requireSetup();
    const QString path = entryPath();
    // The autostart folder may not exist yet; without it the QSaveFile below could not open.
    QDir().mkpath(QFileInfo(path).absolutePath());
    // Name and Exec are escaped, so a newline in either cannot start a key of its own.
    const QString content = QStringLiteral("[Desktop Entry]\n"
                                           "Type=Application\n"
                                           "Name=%1\n"
                                           "Exec=%2\n"
                                           "Terminal=false\n"
                                           "X-GNOME-Autostart-enabled=true\n")
                                .arg(escapeString(m_name.trimmed()), execValue(m_path));
    QSaveFile file(path);
    // The existing entry is replaced only when commit() succeeds; after a failed open, write or
    // commit the old file stays as it was.
    if (!file.open(QIODevice::WriteOnly) || file.write(content.toUtf8()) < 0 || !file.commit())
        throw AppException(QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
}

void XdgLaunchAtStartup::disable()
{
    requireSetup();
    QFile file(entryPath());
    // A missing entry already counts as disabled, so calling disable() twice does not throw.
    if (file.exists() && !file.remove())
        throw AppException(QStringLiteral("cannot remove %1: %2").arg(file.fileName(), file.errorString()));
}

bool XdgLaunchAtStartup::isEnabled()
{
    requireSetup();
    QFile file(entryPath());
    // A missing file means not enabled. A file that exists but cannot be read throws, since its
    // state is unknown.
    if (!file.exists())
        return false;
    if (!file.open(QIODevice::ReadOnly))
        throw AppException(QStringLiteral("cannot read %1: %2").arg(file.fileName(), file.errorString()));
    const auto keys = readEntry(file.readAll());
    // Values are compared as written, so only the exact lowercase "true" and "false" count.
    if (keys.value(QStringLiteral("Hidden")) == QLatin1String("true"))
        return false;
    if (keys.value(QStringLiteral("X-GNOME-Autostart-enabled")) == QLatin1String("false"))
        return false;
    // The entry counts only when its Exec runs exactly m_path with no arguments. An entry for
    // another path, or with extra arguments, reports false.
    return execArguments(keys.value(QStringLiteral("Exec"))) == QStringList{m_path};
}

} // namespace kivo

#include "platform/linux/desktop_system_proxy.h"

#include "core/failures.h"
#include "core/log.h"
#include "platform/command_runner.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <vector>

namespace kivo {
namespace {

// gsettings keys as "schema key".
const char *const kGnomeKeys[] = {
    "org.gnome.system.proxy mode",       "org.gnome.system.proxy ignore-hosts", "org.gnome.system.proxy.http host",
    "org.gnome.system.proxy.http port",  "org.gnome.system.proxy.https host",   "org.gnome.system.proxy.https port",
};
const char *const kKdeVersions[] = {"6", "5"};
const char *const kGnomeProxySchemas[] = {"http", "https"};
const char *const kKdeKeys[] = {"ProxyType", "httpProxy", "httpsProxy", "NoProxyFor"};
const QString kKdeFile = QStringLiteral("kioslaverc");
const QString kKdeGroup = QStringLiteral("Proxy Settings");

// Our own local servers: the engine's two inbounds and the kill switch's dead port.
const QStringList kOwnServers = {QStringLiteral("127.0.0.1:10809"), QStringLiteral("127.0.0.1:10808"), QStringLiteral("127.0.0.1:1")};

QString gvariantString(const QString &s)
{
    QString out = QStringLiteral("'");
    for (QChar c : s) {
        if (c == u'\'' || c == u'\\')
            out += u'\\';
        out += c;
    }
    return out + u'\'';
}

QString unquote(QString v)
{
    v = v.trimmed();
    if (v.size() >= 2 && (v.front() == u'\'' || v.front() == u'"') && v.back() == v.front()) {
        QString out;
        for (qsizetype i = 1; i + 1 < v.size(); ++i) {
            if (v[i] == u'\\' && i + 2 < v.size())
                ++i;
            out += v[i];
        }
        return out;
    }
    return v;
}

QStringList split(const QString &schemaKey)
{
    return schemaKey.split(QLatin1Char(' '));
}

// KDE writes "http://host port" (older) or "http://host:port".
QString kdeServer(QString proxy)
{
    proxy = proxy.trimmed();
    const qsizetype scheme = proxy.indexOf(QLatin1String("://"));
    if (scheme >= 0)
        proxy = proxy.mid(scheme + 3);
    proxy.replace(QLatin1Char(' '), QLatin1Char(':'));
    while (proxy.endsWith(QLatin1Char('/')))
        proxy.chop(1);
    return proxy;
}

} // namespace

DesktopSystemProxy::DesktopSystemProxy(CommandRunner &runner, QString journalPath)
    : m_runner(runner), m_journalPath(std::move(journalPath))
{
}

QStringList DesktopSystemProxy::ignoreHosts(const QStringList &bypass)
{
    QStringList out;
    for (const QString &e : bypass) {
        if (e == QLatin1String("<local>"))
            out << QStringLiteral("localhost") << QStringLiteral("127.0.0.0/8") << QStringLiteral("::1");
        else
            out << e;
    }
    return out;
}

QString DesktopSystemProxy::gvariantStrings(const QStringList &items)
{
    QStringList quoted;
    for (const QString &s : items)
        quoted << gvariantString(s);
    return QStringLiteral("[") + quoted.join(QStringLiteral(", ")) + QStringLiteral("]");
}

QCoro::Task<> DesktopSystemProxy::detect()
{
    if (m_detected)
        co_return;
    m_detected = true;
    if (m_runner.hasProgram(QStringLiteral("gsettings"))) {
        const QStringList args{QStringLiteral("get"), QStringLiteral("org.gnome.system.proxy"), QStringLiteral("mode")};
        const CommandOutput out = co_await m_runner.run(QStringLiteral("gsettings"), args);
        m_gnome = out.exitCode == 0;
    }
    for (const char *v : kKdeVersions) {
        const QString w = QStringLiteral("kwriteconfig") + QLatin1String(v);
        const QString r = QStringLiteral("kreadconfig") + QLatin1String(v);
        if (m_runner.hasProgram(w) && m_runner.hasProgram(r)) {
            m_kdeWrite = w;
            m_kdeRead = r;
            break;
        }
    }
}

QCoro::Task<DesktopSystemProxy::Snapshot> DesktopSystemProxy::read()
{
    co_await detect();
    Snapshot s;
    // The tools are slow to start (tens of ms each): one run for all of GNOME's keys, and
    // KDE's reads side by side.
    std::vector<QCoro::Task<CommandOutput>> kde;
    if (!m_kdeRead.isEmpty()) {
        for (const char *k : kKdeKeys) {
            const QStringList args{QStringLiteral("--file"), kKdeFile, QStringLiteral("--group"), kKdeGroup,
                                   QStringLiteral("--key"), QLatin1String(k)};
            kde.push_back(m_runner.run(m_kdeRead, args));
        }
    }
    if (m_gnome) {
        const QStringList args{QStringLiteral("list-recursively"), QStringLiteral("org.gnome.system.proxy")};
        const CommandOutput out = co_await m_runner.run(QStringLiteral("gsettings"), args);
        for (const QString &line : QString::fromUtf8(out.standardOutput).split(QLatin1Char('\n'))) {
            const qsizetype first = line.indexOf(QLatin1Char(' '));
            const qsizetype second = line.indexOf(QLatin1Char(' '), first + 1);
            if (first < 0 || second < 0)
                continue;
            const QString key = line.left(second);
            for (const char *k : kGnomeKeys) {
                if (key == QLatin1String(k))
                    s.gnome.insert(key, line.mid(second + 1).trimmed());
            }
        }
    }
    for (size_t i = 0; i < kde.size(); ++i) {
        const CommandOutput out = co_await std::move(kde[i]);
        const QString v = QString::fromUtf8(out.standardOutput).trimmed();
        if (out.exitCode == 0 && !v.isEmpty())
            s.kde.insert(QLatin1String(kKdeKeys[i]), v);
    }
    co_return s;
}

QString DesktopSystemProxy::serverOf(const Snapshot &s)
{
    if (unquote(s.gnome.value(QStringLiteral("org.gnome.system.proxy mode"))) == QLatin1String("manual"))
        return unquote(s.gnome.value(QStringLiteral("org.gnome.system.proxy.http host"))) + QLatin1Char(':')
               + s.gnome.value(QStringLiteral("org.gnome.system.proxy.http port")).trimmed();
    if (s.kde.value(QStringLiteral("ProxyType")) == QLatin1String("1"))
        return kdeServer(s.kde.value(QStringLiteral("httpProxy")));
    return QString();
}

bool DesktopSystemProxy::isOurs(const Snapshot &s)
{
    return kOwnServers.contains(serverOf(s));
}

QCoro::Task<bool> DesktopSystemProxy::isEnabled()
{
    co_await detect();
    if (m_gnome) {
        const QStringList args{QStringLiteral("get"), QStringLiteral("org.gnome.system.proxy"), QStringLiteral("mode")};
        const CommandOutput out = co_await m_runner.run(QStringLiteral("gsettings"), args);
        if (unquote(QString::fromUtf8(out.standardOutput)) == QLatin1String("manual"))
            co_return true;
    }
    if (!m_kdeRead.isEmpty()) {
        const QStringList args{QStringLiteral("--file"), kKdeFile, QStringLiteral("--group"), kKdeGroup,
                               QStringLiteral("--key"), QStringLiteral("ProxyType")};
        const CommandOutput out = co_await m_runner.run(m_kdeRead, args);
        if (QString::fromUtf8(out.standardOutput).trimmed() == QLatin1String("1"))
            co_return true;
    }
    co_return false;
}

QCoro::Task<QString> DesktopSystemProxy::server()
{
    const Snapshot s = co_await read();
    co_return serverOf(s);
}

QCoro::Task<> DesktopSystemProxy::gsettingsSet(QString key, QString value)
{
    const QStringList sk = split(key);
    const QStringList args{QStringLiteral("set"), sk[0], sk[1], value};
    co_await m_runner.run(QStringLiteral("gsettings"), args);
}

QCoro::Task<> DesktopSystemProxy::kdeWrite(QString key, QString value)
{
    QStringList args{QStringLiteral("--file"), kKdeFile, QStringLiteral("--group"), kKdeGroup, QStringLiteral("--key"), key};
    if (value.isNull())
        args << QStringLiteral("--delete");
    else
        args << value;
    co_await m_runner.run(m_kdeWrite, args);
}

QCoro::Task<> DesktopSystemProxy::saveJournalIfNeeded()
{
    const Snapshot current = co_await read();
    const bool ours = isOurs(current);
    if (ours && readJournal())
        co_return; // an earlier change of ours is still in place; the journal holds the user's
    Snapshot saved = current;
    if (ours) {
        // Our proxy is on but the user's settings are lost: off is the best guess.
        if (saved.gnome.contains(QStringLiteral("org.gnome.system.proxy mode")))
            saved.gnome.insert(QStringLiteral("org.gnome.system.proxy mode"), QStringLiteral("'none'"));
        if (saved.kde.contains(QStringLiteral("ProxyType")))
            saved.kde.insert(QStringLiteral("ProxyType"), QStringLiteral("0"));
    }
    writeJournal(saved);
}

QCoro::Task<> DesktopSystemProxy::applyGnome(QString host, QString port, std::optional<QStringList> bypass)
{
    for (const char *scheme : kGnomeProxySchemas) {
        const QString schema = QStringLiteral("org.gnome.system.proxy.") + QLatin1String(scheme);
        co_await gsettingsSet(schema + QStringLiteral(" host"), gvariantString(host));
        co_await gsettingsSet(schema + QStringLiteral(" port"), port);
    }
    if (bypass)
        co_await gsettingsSet(QStringLiteral("org.gnome.system.proxy ignore-hosts"), gvariantStrings(ignoreHosts(*bypass)));
    // The mode last, so that nobody sees a manual proxy that is only half written.
    co_await gsettingsSet(QStringLiteral("org.gnome.system.proxy mode"), QStringLiteral("'manual'"));
}

QCoro::Task<> DesktopSystemProxy::applyKde(QString host, QString port, std::optional<QStringList> bypass)
{
    const QString proxy = QStringLiteral("http://%1 %2").arg(host, port);
    co_await kdeWrite(QStringLiteral("httpProxy"), proxy);
    co_await kdeWrite(QStringLiteral("httpsProxy"), proxy);
    if (bypass)
        co_await kdeWrite(QStringLiteral("NoProxyFor"), ignoreHosts(*bypass).join(QLatin1Char(',')));
    co_await kdeWrite(QStringLiteral("ProxyType"), QStringLiteral("1"));
}

QCoro::Task<> DesktopSystemProxy::apply(QString host, int port, std::optional<QStringList> bypass)
{
    co_await saveJournalIfNeeded();
    // The kill switch keeps the bypass list of the last connect, as on Windows, although
    // switching off in between has put the user's own list back.
    if (bypass)
        m_lastBypass = bypass;
    else
        bypass = m_lastBypass;
    // Each desktop's writes run in order (one settings file each); the two side by side.
    const QString portText = QString::number(port);
    std::optional<QCoro::Task<>> kde;
    if (!m_kdeWrite.isEmpty())
        kde = applyKde(host, portText, bypass);
    if (m_gnome)
        co_await applyGnome(host, portText, bypass);
    if (kde)
        co_await std::move(*kde);
}

QCoro::Task<> DesktopSystemProxy::enable(QString server, QStringList bypass)
{
    const qsizetype colon = server.lastIndexOf(QLatin1Char(':'));
    co_await apply(server.left(colon), server.mid(colon + 1).toInt(), bypass);
}

QCoro::Task<> DesktopSystemProxy::enableKeepingBypass(QString server)
{
    const qsizetype colon = server.lastIndexOf(QLatin1Char(':'));
    co_await apply(server.left(colon), server.mid(colon + 1).toInt(), std::nullopt);
}

QCoro::Task<> DesktopSystemProxy::restoreGnome(Snapshot saved)
{
    for (const char *k : kGnomeKeys) {
        const QString key = QLatin1String(k);
        if (key != QLatin1String("org.gnome.system.proxy mode") && saved.gnome.contains(key))
            co_await gsettingsSet(key, saved.gnome.value(key));
    }
    co_await gsettingsSet(QStringLiteral("org.gnome.system.proxy mode"),
                          saved.gnome.value(QStringLiteral("org.gnome.system.proxy mode"), QStringLiteral("'none'")));
}

QCoro::Task<> DesktopSystemProxy::restoreKde(Snapshot saved)
{
    for (const char *k : kKdeKeys) {
        const QString key = QLatin1String(k);
        if (key != QLatin1String("ProxyType"))
            co_await kdeWrite(key, saved.kde.value(key));
    }
    co_await kdeWrite(QStringLiteral("ProxyType"), saved.kde.value(QStringLiteral("ProxyType")));
}

QCoro::Task<> DesktopSystemProxy::restore(Snapshot saved)
{
    std::optional<QCoro::Task<>> kde;
    if (!m_kdeWrite.isEmpty())
        kde = restoreKde(saved);
    if (m_gnome)
        co_await restoreGnome(saved);
    if (kde)
        co_await std::move(*kde);
}

QCoro::Task<> DesktopSystemProxy::disable()
{
    const Snapshot current = co_await read();
    const std::optional<Snapshot> saved = readJournal();
    if (isOurs(current)) {
        if (saved) {
            co_await restore(*saved);
        } else {
            if (m_gnome)
                co_await gsettingsSet(QStringLiteral("org.gnome.system.proxy mode"), QStringLiteral("'none'"));
            if (!m_kdeWrite.isEmpty())
                co_await kdeWrite(QStringLiteral("ProxyType"), QStringLiteral("0"));
        }
    }
    if (saved)
        removeJournal();
}

std::optional<DesktopSystemProxy::Snapshot> DesktopSystemProxy::readJournal() const
{
    QFile f(m_journalPath);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll());
    if (!doc.isObject())
        return std::nullopt;
    Snapshot s;
    const QJsonObject gnome = doc[QStringLiteral("gnome")].toObject();
    for (auto it = gnome.begin(); it != gnome.end(); ++it)
        s.gnome.insert(it.key(), it.value().toString());
    const QJsonObject kde = doc[QStringLiteral("kde")].toObject();
    for (auto it = kde.begin(); it != kde.end(); ++it)
        s.kde.insert(it.key(), it.value().toString());
    return s;
}

void DesktopSystemProxy::writeJournal(const Snapshot &s) const
{
    QJsonObject gnome;
    for (auto it = s.gnome.begin(); it != s.gnome.end(); ++it)
        gnome.insert(it.key(), it.value());
    QJsonObject kde;
    for (auto it = s.kde.begin(); it != s.kde.end(); ++it)
        kde.insert(it.key(), it.value());
    const QJsonObject root{{QStringLiteral("gnome"), gnome}, {QStringLiteral("kde"), kde}};

    QDir().mkpath(QFileInfo(m_journalPath).absolutePath());
    QSaveFile f(m_journalPath);
    if (!f.open(QIODevice::WriteOnly) || !f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        || f.write(QJsonDocument(root).toJson(QJsonDocument::Compact)) < 0 || !f.commit())
        throw AppException(QStringLiteral("cannot save the proxy settings to %1: %2").arg(m_journalPath, f.errorString()));
}

void DesktopSystemProxy::removeJournal() const
{
    QFile::remove(m_journalPath);
}

} // namespace kivo

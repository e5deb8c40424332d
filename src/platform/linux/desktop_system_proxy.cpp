#include "platform/linux/desktop_system_proxy.h"

#include "core/failures.h"
#include "core/log.h"
#include "platform/command_runner.h"
#include "platform/linux/gnome_proxy_settings.h"
#include "platform/linux/kde_config_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

namespace kivo {
namespace {

// GNOME's keys as "schema key" and KDE's keys, in the order they are written: the mode
// last, so that nobody sees a manual proxy that is only half written.
const char *const kGnomeKeys[] = {
    "org.gnome.system.proxy.http host",  "org.gnome.system.proxy.http port", "org.gnome.system.proxy.https host",
    "org.gnome.system.proxy.https port", "org.gnome.system.proxy ignore-hosts", "org.gnome.system.proxy mode",
};
const char *const kKdeKeys[] = {"httpProxy", "httpsProxy", "NoProxyFor", "ProxyType"};
const char *const kKdeVersions[] = {"6", "5"};
const char *const kGnomeProxySchemas[] = {"http", "https"};
const QString kKdeFile = QStringLiteral("kioslaverc");
const QString kKdeGroup = QStringLiteral("Proxy Settings");
const QString kGnomeSchemaName = QStringLiteral("org.gnome.system.proxy");
const QString kKdeToolNames = QStringLiteral("kwriteconfig6, kwriteconfig5");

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

QString DesktopSystemProxy::configHome(const QProcessEnvironment &env)
{
    const QString xdg = env.value(QStringLiteral("XDG_CONFIG_HOME"));
    if (!xdg.isEmpty() && QDir::isAbsolutePath(xdg))
        return xdg;
    return env.value(QStringLiteral("HOME"), QDir::homePath()) + QStringLiteral("/.config");
}

void DesktopSystemProxy::detect()
{
    if (m_detected)
        return;
    m_detected = true;
    const QProcessEnvironment env = m_runner.environment();
    const QString config = configHome(env);
    // Where the session keeps GNOME's settings in GLib's key file instead of dconf.
    QString keyFile;
    if (env.value(QStringLiteral("GSETTINGS_BACKEND")) == QLatin1String("keyfile"))
        keyFile = config + QStringLiteral("/glib-2.0/settings/keyfile");
    m_gnome.emplace(keyFile);
    if (!m_gnome->isAvailable())
        m_gnome.reset();
    QString kdeTool;
    for (const char *v : kKdeVersions) {
        const QString tool = QStringLiteral("kwriteconfig") + QLatin1String(v);
        if (m_runner.hasProgram(tool)) {
            m_kde.emplace(config + QLatin1Char('/') + kKdeFile, kKdeGroup);
            kdeTool = tool;
            break;
        }
    }
    Log::line(QStringLiteral("DesktopSystemProxy: backends tried: GNOME proxy settings (%1): %2; KDE proxy settings (%3): %4")
                  .arg(kGnomeSchemaName, m_gnome ? QStringLiteral("in use") : QStringLiteral("not installed"),
                       kKdeToolNames, m_kde ? kdeTool + QStringLiteral(" in use") : QStringLiteral("not found")));
}

void DesktopSystemProxy::requireBackend()
{
    detect();
    if (!m_gnome && !m_kde)
        throw AppException(QStringLiteral("no system proxy to point at the tunnel: neither GNOME's proxy settings (%1) "
                                          "nor KDE's configuration tools (%2) are installed")
                               .arg(kGnomeSchemaName, kKdeToolNames));
}

DesktopSystemProxy::Snapshot DesktopSystemProxy::read()
{
    detect();
    Snapshot s;
    if (m_gnome) {
        QStringList keys;
        for (const char *k : kGnomeKeys)
            keys << QLatin1String(k);
        s.gnome = m_gnome->read(keys);
    }
    if (m_kde) {
        QStringList keys;
        for (const char *k : kKdeKeys)
            keys << QLatin1String(k);
        s.kde = m_kde->read(keys);
        for (auto it = s.kde.begin(); it != s.kde.end();) {
            if (it.value().trimmed().isEmpty())
                it = s.kde.erase(it);
            else
                ++it;
        }
    }
    return s;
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
    const Snapshot s = read();
    co_return unquote(s.gnome.value(QStringLiteral("org.gnome.system.proxy mode"))) == QLatin1String("manual")
        || s.kde.value(QStringLiteral("ProxyType")) == QLatin1String("1");
}

QCoro::Task<QString> DesktopSystemProxy::server()
{
    co_return serverOf(read());
}

void DesktopSystemProxy::saveJournalIfNeeded()
{
    const Snapshot current = read();
    const bool ours = isOurs(current);
    if (ours && readJournal())
        return; // an earlier change of ours is still in place; the journal holds the user's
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

void DesktopSystemProxy::apply(const QString &host, int port, std::optional<QStringList> bypass)
{
    requireBackend();
    saveJournalIfNeeded();
    // The kill switch keeps the bypass list of the last connect, as on Windows, although
    // switching off in between has put the user's own list back.
    if (bypass)
        m_lastBypass = bypass;
    else
        bypass = m_lastBypass;
    try {
        write(host, port, bypass);
    } catch (...) {
        // Half written (GNOME's settings taken, KDE's refused, say): the user's own settings
        // go back, so that nothing points at a tunnel that is not there.
        if (const std::optional<Snapshot> saved = readJournal()) {
            if (restore(*saved).isEmpty())
                removeJournal();
        }
        throw;
    }
}

void DesktopSystemProxy::write(const QString &host, int port, const std::optional<QStringList> &bypass)
{
    const QString portText = QString::number(port);
    if (m_gnome) {
        QList<std::pair<QString, QString>> values;
        for (const char *scheme : kGnomeProxySchemas) {
            const QString schema = QStringLiteral("org.gnome.system.proxy.") + QLatin1String(scheme);
            values.append({schema + QStringLiteral(" host"), gvariantString(host)});
            values.append({schema + QStringLiteral(" port"), portText});
        }
        if (bypass)
            values.append({QStringLiteral("org.gnome.system.proxy ignore-hosts"), gvariantStrings(ignoreHosts(*bypass))});
        // The mode last, so that nobody sees a manual proxy that is only half written.
        values.append({QStringLiteral("org.gnome.system.proxy mode"), QStringLiteral("'manual'")});
        m_gnome->write(values);
    }
    if (m_kde) {
        const QString proxy = QStringLiteral("http://%1 %2").arg(host, portText);
        QList<std::pair<QString, std::optional<QString>>> values{{QStringLiteral("httpProxy"), proxy},
                                                                 {QStringLiteral("httpsProxy"), proxy}};
        if (bypass)
            values.append({QStringLiteral("NoProxyFor"), ignoreHosts(*bypass).join(QLatin1Char(','))});
        values.append({QStringLiteral("ProxyType"), QStringLiteral("1")});
        m_kde->write(values);
    }
}

QCoro::Task<> DesktopSystemProxy::enable(QString server, QStringList bypass)
{
    const qsizetype colon = server.lastIndexOf(QLatin1Char(':'));
    apply(server.left(colon), server.mid(colon + 1).toInt(), bypass);
    co_return;
}

QCoro::Task<> DesktopSystemProxy::enableKeepingBypass(QString server)
{
    const qsizetype colon = server.lastIndexOf(QLatin1Char(':'));
    apply(server.left(colon), server.mid(colon + 1).toInt(), std::nullopt);
    co_return;
}

namespace {
// The reason alone, to go inside another message.
QString reasonOf(const std::exception &e)
{
    if (auto app = dynamic_cast<const AppException *>(&e))
        return app->message();
    return errorText(e);
}
} // namespace

QStringList DesktopSystemProxy::restore(const Snapshot &saved)
{
    // Each desktop on its own: one that refuses must not keep the other's settings ours.
    QStringList refused;
    if (m_gnome) {
        // GNOME keys the user never had stay as they are; the mode falls back to off.
        QList<std::pair<QString, QString>> values;
        for (const char *k : kGnomeKeys) {
            const QString key = QLatin1String(k);
            if (saved.gnome.contains(key))
                values.append({key, saved.gnome.value(key)});
            else if (key == QLatin1String("org.gnome.system.proxy mode"))
                values.append({key, QStringLiteral("'none'")});
        }
        try {
            m_gnome->write(values);
        } catch (const std::exception &e) {
            refused << QStringLiteral("GNOME's proxy settings not restored: ") + reasonOf(e);
            Log::line(QStringLiteral("DesktopSystemProxy: ") + refused.last());
        }
    }
    if (m_kde) {
        // KDE keys the user never had are deleted.
        QList<std::pair<QString, std::optional<QString>>> values;
        for (const char *k : kKdeKeys) {
            const QString key = QLatin1String(k);
            values.append({key, saved.kde.contains(key) ? std::optional<QString>(saved.kde.value(key)) : std::nullopt});
        }
        try {
            m_kde->write(values);
        } catch (const std::exception &e) {
            refused << QStringLiteral("KDE's proxy settings not restored: ") + reasonOf(e);
            Log::line(QStringLiteral("DesktopSystemProxy: ") + refused.last());
        }
    }
    return refused;
}

QCoro::Task<> DesktopSystemProxy::disable()
{
    const Snapshot current = read();
    const std::optional<Snapshot> saved = readJournal();
    if (isOurs(current)) {
        if (saved) {
            // The journal stays for the next switch-off when a desktop refused.
            const QStringList refused = restore(*saved);
            if (!refused.isEmpty())
                throw AppException(QStringLiteral("the user's own proxy settings could not all be put back (%1)")
                                       .arg(refused.join(QStringLiteral("; "))));
        } else {
            if (m_gnome)
                m_gnome->write({{QStringLiteral("org.gnome.system.proxy mode"), QStringLiteral("'none'")}});
            if (m_kde)
                m_kde->write({{QStringLiteral("ProxyType"), QStringLiteral("0")}});
        }
    }
    if (saved)
        removeJournal();
    co_return;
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

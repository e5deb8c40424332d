/*
 * Points the desktop's system proxy at a local tunnel and puts the user's own settings back, on
 * GNOME through the org.gnome.system.proxy keys and on KDE through kioslaverc. detect finds the
 * backends once; read takes a Snapshot of both desktops. Before any write, saveJournal stores the
 * user's settings in a JSON journal on disk, so that a later run can restore them after a crash.
 * restore writes the journal's values back to each desktop still on our proxy, and the journal is
 * removed only when every desktop took them. Each public entry calls tellKde as it leaves, so that
 * KDE's programs reread their configuration after a change.
 */
#include "platform/linux/desktop_system_proxy.h"

#include "core/failures.h"
#include "core/log.h"
#include "core/timing.h"
#include "platform/command_runner.h"
#include "platform/linux/gnome_proxy_settings.h"
#include "platform/linux/kde_config_file.h"
#include "platform/proxy_journal.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QScopeGuard>

#include <utility>

namespace kivo {
namespace {

// GNOME's keys as "schema key" and KDE's keys, in the order they are written: the mode
// last, so that nobody sees a manual proxy that is only half written.
const char *const kGnomeKeys[] = {
    "org.gnome.system.proxy.http host",  "org.gnome.system.proxy.http port", "org.gnome.system.proxy.https host",
    "org.gnome.system.proxy.https port", "org.gnome.system.proxy ignore-hosts", "org.gnome.system.proxy mode",
};
// The proxy type goes last here too, for the same reason as the GNOME mode.
const char *const kKdeKeys[] = {"httpProxy", "httpsProxy", "NoProxyFor", "ProxyType"};
// Tried in this order; the first tool the runner has decides.
const char *const kKdeVersions[] = {"6", "5"};
const char *const kGnomeProxySchemas[] = {"http", "https"};
const QString kKdeFile = QStringLiteral("kioslaverc");
const QString kKdeGroup = QStringLiteral("Proxy Settings");
const QString kGnomeSchemaName = QStringLiteral("org.gnome.system.proxy");
const QString kKdeToolNames = QStringLiteral("kwriteconfig6, kwriteconfig5");

// Quotes a string as a GVariant string literal: single quotes around it, with each quote and
// backslash escaped by a backslash, so a'b becomes 'a\'b'.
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

// Reads such a literal back: strips one pair of matching single or double quotes and drops each
// escaping backslash, so 'a\'b' gives a'b. A backslash just before the closing quote is kept as a
// character; an unquoted value only comes back trimmed.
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
QString kdeProxyServer(QString proxy)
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

// The reason alone, to go inside another message.
QString reasonOf(const std::exception &e)
{
    // An AppException gives its bare message; any other exception goes through errorText.
    if (auto app = dynamic_cast<const AppException *>(&e))
        return app->message();
    return errorText(e);
}

const QString kGnomeMode = QStringLiteral("org.gnome.system.proxy mode");
const QString kKdeType = QStringLiteral("ProxyType");

} // namespace

DesktopSystemProxy::DesktopSystemProxy(CommandRunner &runner, QString journalPath)
    : m_runner(runner), m_journalPath(std::move(journalPath))
{
}

// Drops the named session-bus connection that tellKde opened, if it opened one.
DesktopSystemProxy::~DesktopSystemProxy()
{
    if (!m_busName.isEmpty())
        QDBusConnection::disconnectFromBus(m_busName);
}

// Expands the <local> entry into loopback names and ranges; every other entry passes through
// unchanged, so ["<local>", "*.lan"] becomes four hosts.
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

// Builds a GVariant string array: {"a", "b"} gives ['a', 'b'], and an empty list gives [].
QString DesktopSystemProxy::gvariantStrings(const QStringList &items)
{
    QStringList quoted;
    for (const QString &s : items)
        quoted << gvariantString(s);
    return QStringLiteral("[") + quoted.join(QStringLiteral(", ")) + QStringLiteral("]");
}

// XDG_CONFIG_HOME counts only when set and absolute; otherwise HOME from the runner's environment
// (or Qt's home path when HOME is unset) plus /.config.
QString DesktopSystemProxy::configHome(const QProcessEnvironment &env)
{
    const QString xdg = env.value(QStringLiteral("XDG_CONFIG_HOME"));
    if (!xdg.isEmpty() && QDir::isAbsolutePath(xdg))
        return xdg;
    return env.value(QStringLiteral("HOME"), QDir::homePath()) + QStringLiteral("/.config");
}

// Runs once per object: later calls keep what the first one found. GNOME's backend is kept only
// when whyUnavailable is empty; KDE's is the kioslaverc file under the config home, and is used
// only when the runner has one of the kwriteconfig tools.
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
    const QString gnomeMissing = m_gnome->whyUnavailable();
    if (!gnomeMissing.isEmpty())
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
                  .arg(kGnomeSchemaName, m_gnome ? QStringLiteral("in use") : gnomeMissing,
                       kKdeToolNames, m_kde ? kdeTool + QStringLiteral(" in use") : QStringLiteral("not found")));
}

// Fails before any journal is written or setting changed when neither desktop can be reached.
void DesktopSystemProxy::requireBackend()
{
    detect();
    if (!m_gnome && !m_kde)
        throw AppException(QStringLiteral("no system proxy to point at the tunnel: neither GNOME's proxy settings (%1) "
                                          "nor KDE's configuration tools (%2) are installed")
                               .arg(kGnomeSchemaName, kKdeToolNames));
}

// A desktop without a backend stays nothing in the Snapshot, which differs from a backend that has
// no values. KDE keys with blank values are dropped, so that they count as absent, and a restore
// from this snapshot deletes them.
DesktopSystemProxy::Snapshot DesktopSystemProxy::read()
{
    const timing::Step step("desktop proxy read");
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
        Values kde = m_kde->read(keys);
        for (auto it = kde.begin(); it != kde.end();) {
            if (it.value().trimmed().isEmpty())
                it = kde.erase(it);
            else
                ++it;
        }
        s.kde = kde;
    }
    return s;
}

QString DesktopSystemProxy::gnomeServer(const Values &gnome)
{
    if (unquote(gnome.value(kGnomeMode)) != QLatin1String("manual"))
        return QString();
    return unquote(gnome.value(QStringLiteral("org.gnome.system.proxy.http host"))) + QLatin1Char(':')
           + gnome.value(QStringLiteral("org.gnome.system.proxy.http port")).trimmed();
}

// ProxyType 1 is the manual proxy that writeKde sets; any other type yields empty.
QString DesktopSystemProxy::kdeServer(const Values &kde)
{
    if (kde.value(kKdeType) != QLatin1String("1"))
        return QString();
    return kdeProxyServer(kde.value(QStringLiteral("httpProxy")));
}

bool DesktopSystemProxy::isOurs(const QString &server)
{
    return isOwnServer(server);
}

// True when either desktop has a manual proxy, whether it is ours or the user's.
QCoro::Task<bool> DesktopSystemProxy::isEnabled()
{
    const Snapshot s = read();
    co_return (s.gnome && !gnomeServer(*s.gnome).isEmpty()) || (s.kde && !kdeServer(*s.kde).isEmpty());
}

QCoro::Task<QString> DesktopSystemProxy::server()
{
    const Snapshot s = read();
    const QString gnome = s.gnome ? gnomeServer(*s.gnome) : QString();
    const QString kde = s.kde ? kdeServer(*s.kde) : QString();
    // One desktop may differ from the other where it refused a change. The kill switch's
    // dead port on either decides (the start-up repair keeps it, and the other desktop
    // still blocks on an engine that is gone); else a desktop still on our tunnel (the
    // repair must not leave it pointing at nothing).
    for (const QString &s : {gnome, kde}) {
        if (isOurs(s) && !isTunnelServer(s))
            co_return s;
    }
    // Else the tunnel wins over a user proxy: GNOME on a user proxy and KDE on the tunnel gives
    // KDE's server; otherwise GNOME's when set, else KDE's.
    if (!isTunnelServer(gnome) && isTunnelServer(kde))
        co_return kde;
    co_return gnome.isEmpty() ? kde : gnome;
}

void DesktopSystemProxy::saveJournal()
{
    const timing::Step step("desktop proxy journal");
    // Runs before every write, so that a second apply over our own proxy keeps the user's first
    // settings instead of recording our proxy as theirs.
    const Snapshot current = read();
    const std::optional<Snapshot> journal = readJournal();
    // Per desktop: one still ours keeps what the journal holds for it; one that is not
    // holds the user's settings now.
    const auto entry = [](const std::optional<Values> &now, const std::optional<Values> &saved, const QString &server,
                          const QString &offKey, const QString &offValue) -> std::optional<Values> {
        if (!now)
            return std::nullopt;
        if (!isOurs(server))
            return now;
        if (saved)
            return saved;
        // Our proxy is on but the user's settings are lost: off is the best guess.
        Values guess = *now;
        // Only a mode key that is present is switched off (GNOME's mode to 'none', KDE's type to
        // 0); a desktop that had none stays without one.
        if (guess.contains(offKey))
            guess.insert(offKey, offValue);
        return guess;
    };
    Snapshot next;
    next.gnome = entry(current.gnome, journal ? journal->gnome : std::nullopt, current.gnome ? gnomeServer(*current.gnome) : QString(),
                       kGnomeMode, QStringLiteral("'none'"));
    next.kde = entry(current.kde, journal ? journal->kde : std::nullopt, current.kde ? kdeServer(*current.kde) : QString(),
                     kKdeType, QStringLiteral("0"));
    writeJournal(next);
}

void DesktopSystemProxy::apply(const QString &host, int port, const QStringList &bypass, OnFailure onFailure)
{
    // The journal is saved before either desktop changes, so that a crash in between still leaves
    // the user's settings on disk.
    requireBackend();
    saveJournal();
    // Kept for applyBlocking, which reuses it; it is set before the writes, so even a failed apply
    // leaves the latest list.
    m_lastBypass = bypass;
    const QString portText = QString::number(port);
    try {
        if (m_gnome)
            writeGnome(host, portText, bypass);
        if (m_kde)
            writeKde(host, portText, bypass);
    } catch (...) {
        // Half written (GNOME's settings taken, KDE's refused, say): the user's own settings
        // go back, so that nothing points at a tunnel that is not there. A caller that
        // blocks next takes it from here: the user's proxy in between would let traffic out.
        if (onFailure == OnFailure::keep)
            throw;
        // The journal goes only when every desktop took its old settings back; otherwise it stays
        // for a later switch-off.
        if (const std::optional<Snapshot> saved = readJournal()) {
            if (restore(*saved, read()).isEmpty())
                removeJournal();
        }
        throw;
    }
}

void DesktopSystemProxy::applyBlocking(const QString &server)
{
    const qsizetype colon = server.lastIndexOf(QLatin1Char(':'));
    const QString host = server.left(colon);
    const int port = server.mid(colon + 1).toInt();
    requireBackend();
    saveJournal();
    // The kill switch keeps the bypass list of the last connect, as on Windows.
    const QString portText = QString::number(port);
    // Unlike apply, each desktop is tried even when the other refuses, and nothing is rolled back.
    QStringList refused;
    if (m_gnome) {
        try {
            writeGnome(host, portText, m_lastBypass);
        } catch (const std::exception &e) {
            refused << QStringLiteral("GNOME's proxy settings: ") + reasonOf(e);
        }
    }
    if (m_kde) {
        try {
            writeKde(host, portText, m_lastBypass);
        } catch (const std::exception &e) {
            refused << QStringLiteral("KDE's proxy settings: ") + reasonOf(e);
        }
    }
    // Whatever took the dead port keeps it; the journal keeps the user's settings of both.
    if (!refused.isEmpty())
        throw AppException(QStringLiteral("%1:%2 not set on every desktop (%3)").arg(host, portText, refused.join(QStringLiteral("; "))));
}

// Sets host and port in both the http and https schemas; ignore-hosts is touched only when a
// bypass list is given.
void DesktopSystemProxy::writeGnome(const QString &host, const QString &port, const std::optional<QStringList> &bypass)
{
    QList<std::pair<QString, QString>> values;
    for (const char *scheme : kGnomeProxySchemas) {
        const QString schema = QStringLiteral("org.gnome.system.proxy.") + QLatin1String(scheme);
        values.append({schema + QStringLiteral(" host"), gvariantString(host)});
        values.append({schema + QStringLiteral(" port"), port});
    }
    if (bypass)
        values.append({QStringLiteral("org.gnome.system.proxy ignore-hosts"), gvariantStrings(ignoreHosts(*bypass))});
    // The mode last, so that nobody sees a manual proxy that is only half written.
    values.append({kGnomeMode, QStringLiteral("'manual'")});
    const timing::Step step("GNOME proxy write");
    m_gnome->write(values);
}

void DesktopSystemProxy::writeKde(const QString &host, const QString &port, const std::optional<QStringList> &bypass)
{
    const QString proxy = QStringLiteral("http://%1 %2").arg(host, port);
    QList<std::pair<QString, std::optional<QString>>> values{{QStringLiteral("httpProxy"), proxy},
                                                             {QStringLiteral("httpsProxy"), proxy}};
    if (bypass)
        values.append({QStringLiteral("NoProxyFor"), ignoreHosts(*bypass).join(QLatin1Char(','))});
    values.append({kKdeType, QStringLiteral("1")});
    const timing::Step step("KDE proxy write");
    m_kde->write(values);
    m_kdeChanged = true;
}

QCoro::Task<> DesktopSystemProxy::enable(QString server, QStringList bypass, OnFailure onFailure)
{
    // The guard tells KDE on every exit, thrown or not, since a failed apply may still have
    // written or restored KDE's settings. The work is synchronous: the task completes at once.
    const auto tell = qScopeGuard([this] { tellKde(); });
    const qsizetype colon = server.lastIndexOf(QLatin1Char(':'));
    apply(server.left(colon), server.mid(colon + 1).toInt(), bypass, onFailure);
    co_return;
}

QCoro::Task<> DesktopSystemProxy::enableKeepingBypass(QString server)
{
    const auto tell = qScopeGuard([this] { tellKde(); });
    applyBlocking(server);
    co_return;
}

// For the exit: the failure is logged and false returned instead of a throw.
bool DesktopSystemProxy::enableKeepingBypassNow(QString server)
{
    const auto tell = qScopeGuard([this] { tellKde(); });
    try {
        applyBlocking(server);
        return true;
    } catch (const std::exception &e) {
        Log::line(QStringLiteral("DesktopSystemProxy: %1 not set at the exit: %2").arg(server, reasonOf(e)));
        return false;
    }
}

void DesktopSystemProxy::tellKde()
{
    // The flag is cleared first, so each change is announced at most once, even when sending
    // fails.
    if (!std::exchange(m_kdeChanged, false))
        return;
    // The session of the runner's environment, found as libdbus finds it.
    const QProcessEnvironment env = m_runner.environment();
    QString address = env.value(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    const QString runtime = env.value(QStringLiteral("XDG_RUNTIME_DIR"));
    // $XDG_RUNTIME_DIR/bus is used only when no address is set and that socket file exists.
    if (address.isEmpty() && !runtime.isEmpty() && QFileInfo::exists(runtime + QStringLiteral("/bus")))
        address = QStringLiteral("unix:path=") + runtime + QStringLiteral("/bus");
    QString problem;
    if (address.isEmpty()) {
        problem = QStringLiteral("no session bus");
    } else {
        if (m_busName.isEmpty())
            m_busName = QStringLiteral("kivo-kde-proxy-%1").arg(quintptr(this));
        QDBusConnection bus = QDBusConnection::connectToBus(address, m_busName);
        // What KDE's proxy settings page sends after it saved kioslaverc.
        QDBusMessage reparse = QDBusMessage::createSignal(QStringLiteral("/KIO/Scheduler"), QStringLiteral("org.kde.KIO.Scheduler"),
                                                          QStringLiteral("reparseSlaveConfiguration"));
        reparse << QString();
        if (!bus.isConnected() || !bus.send(reparse)) {
            problem = bus.lastError().message();
            // A connection that failed is dropped and its name cleared, so the next call connects
            // afresh.
            QDBusConnection::disconnectFromBus(m_busName);
            m_busName.clear();
        } else {
            // One answer from the bus after it: the signal has left, even when this
            // connection goes next (at the exit).
            bus.call(QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                                    QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetId")),
                     QDBus::Block, 1000);
        }
    }
    if (!problem.isEmpty())
        Log::line(QStringLiteral("DesktopSystemProxy: KDE's programs were not told of the proxy change: ") + problem);
}

// Only desktops whose current server is ours are written, so settings the user changed since are
// left alone. Returns one message per refusing desktop; empty means every desktop that needed it
// took its settings back.
QStringList DesktopSystemProxy::restore(const Snapshot &saved, const Snapshot &current)
{
    const timing::Step step("desktop proxy restore");
    // Each desktop on its own: one that refuses must not keep the other's settings ours.
    QStringList refused;
    if (m_gnome && current.gnome && isOurs(gnomeServer(*current.gnome))) {
        // With no GNOME entry in the journal, user is empty and only the mode goes to 'none'.
        const Values user = saved.gnome.value_or(Values{});
        // GNOME keys the user never had stay as they are; the mode falls back to off.
        QList<std::pair<QString, QString>> values;
        for (const char *k : kGnomeKeys) {
            const QString key = QLatin1String(k);
            if (user.contains(key))
                values.append({key, user.value(key)});
            else if (key == kGnomeMode)
                values.append({key, QStringLiteral("'none'")});
        }
        try {
            m_gnome->write(values);
        } catch (const std::exception &e) {
            refused << QStringLiteral("GNOME's proxy settings not restored: ") + reasonOf(e);
            Log::line(QStringLiteral("DesktopSystemProxy: ") + refused.last());
        }
    }
    if (m_kde && current.kde && isOurs(kdeServer(*current.kde))) {
        QList<std::pair<QString, std::optional<QString>>> values;
        // With a KDE entry each of the four keys is set or deleted to match it; without one only
        // ProxyType goes to 0, and our server strings stay.
        if (saved.kde) {
            // KDE keys the user never had are deleted.
            for (const char *k : kKdeKeys) {
                const QString key = QLatin1String(k);
                values.append({key, saved.kde->contains(key) ? std::optional<QString>(saved.kde->value(key)) : std::nullopt});
            }
        } else {
            values.append({kKdeType, QStringLiteral("0")});
        }
        try {
            m_kde->write(values);
            m_kdeChanged = true;
        } catch (const std::exception &e) {
            refused << QStringLiteral("KDE's proxy settings not restored: ") + reasonOf(e);
            Log::line(QStringLiteral("DesktopSystemProxy: ") + refused.last());
        }
    }
    return refused;
}

QCoro::Task<> DesktopSystemProxy::disable()
{
    const auto tell = qScopeGuard([this] { tellKde(); });
    switchOff();
    co_return;
}

bool DesktopSystemProxy::disableNow()
{
    const auto tell = qScopeGuard([this] { tellKde(); });
    try {
        switchOff();
        return true;
    } catch (const std::exception &e) {
        Log::line(QStringLiteral("DesktopSystemProxy: the switch-off at the exit failed: ") + reasonOf(e));
        return false;
    }
}

void DesktopSystemProxy::switchOff()
{
    const std::optional<Snapshot> saved = readJournal();
    // The journal stays for the next switch-off while a desktop is not back.
    const QStringList refused = restore(saved.value_or(Snapshot{}), read());
    if (!refused.isEmpty())
        throw AppException(QStringLiteral("the user's own proxy settings could not all be put back (%1)")
                               .arg(refused.join(QStringLiteral("; "))));
    // Reached only when restore refused nothing.
    if (saved)
        removeJournal();
}

std::optional<DesktopSystemProxy::Snapshot> DesktopSystemProxy::readJournal() const
{
    const std::optional<QJsonObject> root = proxy_journal::read(m_journalPath);
    if (!root)
        return std::nullopt;
    // A desktop missing from the JSON stays nothing, so restore falls back to its defaults for it;
    // values that are not strings read as empty strings.
    const auto values = [&root](const QString &desktop) -> std::optional<Values> {
        if (!root->contains(desktop))
            return std::nullopt;
        Values out;
        const QJsonObject o = root->value(desktop).toObject();
        for (auto it = o.begin(); it != o.end(); ++it)
            out.insert(it.key(), it.value().toString());
        return out;
    };
    return Snapshot{values(QStringLiteral("gnome")), values(QStringLiteral("kde"))};
}

void DesktopSystemProxy::writeJournal(const Snapshot &s) const
{
    // A desktop that had no backend is left out, which readJournal reads back as nothing.
    const auto object = [](const Values &values) {
        QJsonObject o;
        for (auto it = values.begin(); it != values.end(); ++it)
            o.insert(it.key(), it.value());
        return o;
    };
    QJsonObject root;
    if (s.gnome)
        root.insert(QStringLiteral("gnome"), object(*s.gnome));
    if (s.kde)
        root.insert(QStringLiteral("kde"), object(*s.kde));
    proxy_journal::write(m_journalPath, root);
}

void DesktopSystemProxy::removeJournal() const
{
    // A failed removal is ignored; the file stays for a later switch-off to use.
    QFile::remove(m_journalPath);
}

} // namespace kivo

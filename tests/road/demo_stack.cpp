/*
 * Builds and tears down the local stack a road test runs against. start() brings up a private
 * desktop, optionally the Auth and Firestore emulators, a VLESS+TLS server, a loopback page,
 * engine copies, one or more panels and the functions peer, and waits for the emulators last so
 * their boot overlaps the rest. config() and programConfig() turn the resulting ports and files
 * into an app configuration, sending every origin through reached() so a PeerOrigins hook can put
 * relays in front. signedInApp() and signIn() drive a ServiceTree from account creation to the
 * provider's first sync, polling with until(), and shutDown() waits for auth background work
 * before destroying the tree. exec() runs such a coroutine from the Qt event loop and turns its
 * result into the exit code.
 */
#include "demo_stack.h"

#include "engine/engine_configs.h"
#include "geoip_dat.h"
#include "peers/peer_process.h"
#include "core/async.h"
#include "core/failures.h"
#include "platform/command_runner.h"
#include "services/auth_service.h"
#include "services/marzban_service.h"
#include "services/remote_config_service.h"
#include "services/vpn_provider.h"
#include "services/vpn_windows_service.h"

#include <QCoro/QCoroNetworkReply>
#include <QCoro/QCoroTimer>
#include <QElapsedTimer>
#include <QTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>

namespace kivo::test {

namespace {
// Gives an empty array when the file cannot be opened, so that file adds nothing to a concatenated
// bundle instead of failing.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
} // namespace

DemoStack::DemoStack() = default;

// Runs before the members are destroyed; m_dir is declared first, so the temporary folder is
// removed last, after these peers have stopped.
DemoStack::~DemoStack()
{
    m_vless.stop();
    m_auth.stop();
    m_firestore.stop();
}

// Any of the three fixed ports already listening makes the check fail, because the engine binds
// exactly these ports.
bool DemoStack::enginePortsFree()
{
    for (int p : {kSocksPort, kHttpPort, kApiPort}) {
        if (testpeers::isListening(quint16(p)))
            return false;
    }
    return true;
}

// Every failure writes to *error and returns false, so `error` must not be null; peers started
// before the failure stay as they are until the destructor.
bool DemoStack::start(bool emulators, QString *error, const std::function<void(QString)> &step)
{
    // `step` is optional: with an empty function the messages are dropped.
    const auto say = [&step](const QString &s) {
        if (step)
            step(s);
    };
    if (!m_dir.isValid()) {
        *error = QStringLiteral("no temporary folder");
        return false;
    }
    if (!enginePortsFree()) {
        *error = QStringLiteral("something listens on 10808, 10809 or 15490: the engine needs those ports");
        return false;
    }

    say(QStringLiteral("private desktop (own HOME, GSETTINGS_BACKEND=keyfile)"));
    // The private desktop is applied to this process before any peer or child process is started.
    m_desktop = std::make_unique<testpeers::PrivateDesktop>();
    m_desktop->applyToProcess();
    m_desktop->setUserProxy();

    // The emulators take the longest: they start first, and the other peers beside them.
    m_emulators = emulators;
    // begin() only launches the emulators; their ready() waits come at the end of start(). If
    // Firestore fails to begin, the Auth emulator is never begun.
    if (emulators) {
        say(QStringLiteral("Firestore and Auth emulators, starting beside the other peers"));
        if (!m_firestore.begin(peersDir() + QStringLiteral("/firestore.rules"), error) || !m_auth.begin(error))
            return false;
    }

    say(QStringLiteral("VLESS+TLS server with a throw-away certificate"));
    const QString serverDir = m_dir.path() + QStringLiteral("/vless");
    QDir().mkpath(serverDir);
    if (!m_vless.start(serverDir, error))
        return false;
    // The engine trusts the server's throw-away certificate.
    qputenv("SSL_CERT_FILE", m_vless.certificateFile().toLocal8Bit());

    say(QStringLiteral("web page on loopback"));
    // Port 0 lets the system choose a free port; listen() answers 0 when it cannot listen.
    m_page.route(QStringLiteral("/"), [] { return QString::fromLatin1(kPageText); });
    m_pagePort = m_page.listen(QHostAddress::LocalHost, 0);
    if (m_pagePort == 0) {
        *error = QStringLiteral("the web page could not listen");
        return false;
    }
    // Nothing in the stack is started on this port; config() uses it as an origin the app cannot
    // reach.
    m_closedPort = testpeers::freeLoopbackPort();

    m_engineDir = m_dir.path() + QStringLiteral("/engines");
    QDir().mkpath(m_engineDir);
    // The one adapter binary is copied under both engine names. QFile::copy fails when the target
    // already exists, so start() can run only once per stack.
    for (const char *name : {"xray", "sing-box"}) {
        if (!QFile::copy(QStringLiteral(KIVO_V2RAY_ADAPTER), m_engineDir + QLatin1Char('/') + QLatin1String(name))) {
            *error = QStringLiteral("cannot copy the engine adapter");
            return false;
        }
    }
    QFile geoip(m_engineDir + QStringLiteral("/geoip.dat"));
    if (!geoip.open(QIODevice::WriteOnly) || geoip.write(testpeers::privateGeoIpDat()) < 0) {
        *error = QStringLiteral("cannot write geoip.dat");
        return false;
    }
    geoip.close();

    say(QStringLiteral("Marzban-compatible panel over HTTPS"));
    if (!m_panel.start(error))
        return false;
    // The first panel takes index 0; the extra panels take 1 to count-1, so each panel's token
    // index matches its position.
    m_panel.acceptToken(QStringLiteral("panel-admin-token-0"));
    m_panel.setLinkTemplates({m_vless.link()});
    // Example: with a panel count of 3, panels 1 and 2 are started and three CA files are
    // concatenated into panels-ca.pem. With a count of 1, m_panelsCaFile stays empty and config()
    // falls back to the first panel's CA.
    if (m_panelCount > 1) {
        // The functions peer's admin token for panel i is "panel-admin-token-<i>".
        QByteArray cas = readFile(m_panel.caFile());
        for (int i = 1; i < m_panelCount; ++i) {
            auto panel = std::make_unique<PanelPeer>();
            if (!panel->start(error))
                return false;
            panel->acceptToken(QStringLiteral("panel-admin-token-%1").arg(i));
            panel->setLinkTemplates({m_vless.link()});
            cas += readFile(panel->caFile());
            m_morePanels.push_back(std::move(panel));
        }
        m_panelsCaFile = m_dir.path() + QStringLiteral("/panels-ca.pem");
        QFile all(m_panelsCaFile);
        // A short write counts as a failure here, not only a write error.
        if (!all.open(QIODevice::WriteOnly) || all.write(cas) != cas.size()) {
            *error = QStringLiteral("cannot write the panels' CA file");
            return false;
        }
    }

    say(QStringLiteral("cloud functions"));
    if (!m_functions.start()) {
        *error = QStringLiteral("the functions peer did not start");
        return false;
    }
    m_functions.acceptAnyToken(true);
    // Publishes every panel that was started. This has to come after m_functions has started.
    listPanels(m_panelCount);

    if (emulators) {
        say(QStringLiteral("waiting for the Firestore emulator"));
        if (!m_firestore.ready(error))
            return false;
        say(QStringLiteral("waiting for the Auth emulator"));
        if (!m_auth.ready(error))
            return false;
    }
    return true;
}

// The loop is capped by the panels actually started: a count above that lists only those panels,
// and a count of 0 lists none. Example: a count of 2 gives "Local panel" reached as peer "panel 1"
// and "Local panel 2" reached as peer "panel 2". These are the same peer names the PeerOrigins
// hook receives.
void DemoStack::listPanels(int count)
{
    QJsonArray servers;
    for (int i = 0; i < count && i <= int(m_morePanels.size()); ++i) {
        const PanelPeer &panel = i == 0 ? m_panel : *m_morePanels[size_t(i - 1)];
        servers.append(QJsonObject{
            {QStringLiteral("name"), i == 0 ? QStringLiteral("Local panel") : QStringLiteral("Local panel %1").arg(i + 1)},
            {QStringLiteral("url"), reached(QStringLiteral("panel %1").arg(i + 1), panel.baseUrl())},
            {QStringLiteral("inbounds"), QJsonArray{QStringLiteral("VLESS TCP REALITY")}}});
    }
    // Replaces the whole public configuration on each call, so the fixed fields are written again
    // alongside the new panel list.
    m_functions.setPublicConfig(QJsonObject{
        {QStringLiteral("free_limit_gb"), kFreeLimitGb},
        {QStringLiteral("subscription_price"), 149},
        {QStringLiteral("is_maintenance"), false},
        {QStringLiteral("server_ips"), QJsonArray{QStringLiteral("127.0.0.1")}},
        {QStringLiteral("marzban_servers"), servers},
    });
}

QString DemoStack::reached(const QString &peer, const QString &url) const
{
    if (!m_peerOrigins)
        return url;
    const QString origin = QUrl(url).adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment).toString();
    Q_ASSERT(url.startsWith(origin));
    return m_peerOrigins(peer, origin) + url.mid(origin.size());
}

// The counter is incremented before use, so the first folder is app1, and no folder repeats within
// one stack.
QString DemoStack::newDataDir()
{
    const QString d = m_dir.path() + QStringLiteral("/app%1").arg(++m_runs);
    QDir().mkpath(d);
    return d;
}

// Without emulators, a blank configuration gets the functions URL, the emulator project and a
// Firestore origin on the port nothing in the stack listens on.
AppConfig DemoStack::config(const QString &dataDir) const
{
    const QString functions = reached(QStringLiteral("functions"), m_functions.baseUrl());
    AppConfig c = m_emulators ? emulatorConfig(reached(QStringLiteral("accounts"), m_auth.origin()),
                                               reached(QStringLiteral("documents"), m_firestore.origin()), functions)
                              : AppConfig{};
    if (!m_emulators) {
        c.functionsUrl = functions;
        c.projectId = QString::fromLatin1(kEmulatorProject);
        c.firestoreOrigin = QStringLiteral("http://127.0.0.1:%1").arg(m_closedPort);
    }
    // The combined bundle is used only when several panels were started.
    c.panelCaFile = m_panelsCaFile.isEmpty() ? m_panel.caFile() : m_panelsCaFile;
    c.engineDir = m_engineDir;
    c.dataDir = dataDir;
    // The ping's targets: its HTTPS trace page is not there, its plain-HTTP fallback is our page.
    c.resolverCloudflare = QStringLiteral("127.0.0.1:%1").arg(m_closedPort);
    c.captivePortalHost = QStringLiteral("127.0.0.1:%1").arg(m_pagePort);
    return c;
}

ServicePlatform DemoStack::platform(const AppConfig &config) const
{
    // Each call builds a new command runner carrying the private desktop's environment. m_desktop
    // is set only by start(), so this must come after it.
    return ServicePlatform::forDataDir(config, std::make_unique<ProcessCommandRunner>(QStringList{}, m_desktop->environment()));
}

QUrl DemoStack::pageUrl() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(m_pagePort));
}

// A signUp that answers 400 with EMAIL_EXISTS is retried as signInWithPassword with the same
// credentials, so reruns against one emulator reuse the account. Any status other than 200, or a
// missing mail, gives an empty string.
QString DemoStack::createUser(const QString &email, const QString &password) const
{
    const auto call = [this](const char *method, const QJsonObject &body) {
        const QUrl url(m_auth.accountsOrigin() + QStringLiteral("/v1/accounts:%1?key=").arg(QLatin1String(method))
                       + QString::fromLatin1(kEmulatorApiKey));
        return httpSync("POST", url, QJsonDocument(body).toJson(QJsonDocument::Compact),
                        {{"Content-Type", "application/json"}});
    };
    const QJsonObject credentials{{QStringLiteral("email"), email}, {QStringLiteral("password"), password},
                                  {QStringLiteral("returnSecureToken"), true}};
    SyncAnswer a = call("signUp", credentials);
    if (a.status == 400 && a.body.contains("EMAIL_EXISTS"))
        a = call("signInWithPassword", credentials);
    if (a.status != 200)
        return QString();
    const QJsonObject account = a.json().toObject();
    // The verification mail, as the sign-up screen asks for it; its link opened as the
    // user's browser would.
    const SyncAnswer sent = call("sendOobCode", QJsonObject{{QStringLiteral("requestType"), QStringLiteral("VERIFY_EMAIL")},
                                                            {QStringLiteral("idToken"), account[QStringLiteral("idToken")]}});
    // Reads the verification mails the emulator kept for this address and opens the last one
    // listed.
    const QList<QJsonObject> mails = m_auth.oobCodes(email, QStringLiteral("VERIFY_EMAIL"));
    if (sent.status != 200 || mails.isEmpty() || !m_auth.openOobLink(mails.last()[QStringLiteral("oobLink")].toString()))
        return QString();
    return account[QStringLiteral("localId")].toString();
}

// Built from config(QString()), so no data folder is written. Under Paths::wine only the file
// paths go through winPath; origins and loopback host:port targets stay as they are. engine_dir is
// written only when one is passed; the stack's own m_engineDir is never written.
QJsonObject DemoStack::programConfig(Paths paths, const QString &engineDir) const
{
    const AppConfig c = config(QString());
    const auto file = [paths](const QString &path) { return paths == Paths::wine ? winPath(path) : path; };
    QJsonObject o{
        {QStringLiteral("api_key"), c.apiKey},
        {QStringLiteral("project_id"), c.projectId},
        {QStringLiteral("accounts_origin"), c.accountsOrigin},
        {QStringLiteral("secure_token_origin"), c.secureTokenOrigin},
        {QStringLiteral("firestore_origin"), c.firestoreOrigin},
        {QStringLiteral("functions_url"), c.functionsUrl},
        {QStringLiteral("panel_ca_file"), file(c.panelCaFile)},
        {QStringLiteral("resolver_cloudflare"), c.resolverCloudflare},
        {QStringLiteral("captive_portal_host"), c.captivePortalHost},
    };
    if (!engineDir.isEmpty())
        o.insert(QStringLiteral("engine_dir"), file(engineDir));
    return o;
}

QString DemoStack::windowsStandInEngine()
{
    return QStringLiteral(KIVO_WIN_STAND_IN_ENGINE);
}

QString DemoStack::windowsEngineDir()
{
    const QString dir = m_dir.path() + QStringLiteral("/win-engines");
    const QString engine = dir + QStringLiteral("/xray.exe");
    if (QFile::exists(engine))
        return dir;
    if (!QFile::exists(windowsStandInEngine()) || !QDir().mkpath(dir) || !QFile::copy(windowsStandInEngine(), engine))
        return QString();
    return dir;
}

namespace {
// Awaits the job and ends the running event loop with its result as the exit code.
QCoro::Task<> runAndQuit(QCoro::Task<int> (*job)())
{
    const int code = co_await job();
    QCoreApplication::exit(code);
}
} // namespace

int DemoStack::exec(QCoreApplication &app, QCoro::Task<int> (*job)())
{
    // The zero-delay timer defers the job until app.exec() is running; QCoreApplication::exit does
    // nothing when no event loop runs.
    QTimer::singleShot(0, &app, [&app, job] { spawn(&app, [job] { return runAndQuit(job); }, QStringLiteral("Failed")); });
    return app.exec();
}

// `ready` is checked first, so a predicate that already holds returns true without sleeping.
// Otherwise it is polled every 20 ms, and the timeout is checked only after a failed poll.
// Example: ms = 20000 allows about a thousand polls.
QCoro::Task<bool> DemoStack::until(std::function<bool()> ready, int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (!ready()) {
        if (clock.elapsed() > ms)
            co_return false;
        co_await QCoro::sleepFor(std::chrono::milliseconds(20));
    }
    co_return true;
}

// The parameters are taken by value because they live in the coroutine frame across suspensions. A
// failed createUser throws before any tree or data folder is made.
QCoro::Task<std::unique_ptr<ServiceTree>> DemoStack::signedInApp(QString email, QString password,
                                                                std::function<void(QString)> step)
{
    if (step)
        step(QStringLiteral("Making the account on the Auth emulator: %1, address verified").arg(email));
    if (createUser(email, password).isEmpty())
        throw AppException(QStringLiteral("the account could not be made"));
    co_return co_await signIn(config(newDataDir()), email, password, step);
}

QCoro::Task<std::unique_ptr<ServiceTree>> DemoStack::signIn(AppConfig c, QString email, QString password,
                                                           std::function<void(QString)> step)
{
    const auto say = [&step](const QString &s) {
        if (step)
            step(s);
    };
    auto tree = std::make_unique<ServiceTree>(c, platform(c));
    say(QStringLiteral("Starting the app's services: backend, remote configuration"));
    tree->startBackend();
    // The awaited result is stored on the tree before it is checked, and a false result throws.
    tree->setConfigLoaded(co_await tree->remoteConfigService().init());
    if (!tree->configLoaded())
        throw AppException(QStringLiteral("the remote configuration did not load"));

    // Predicates are named: GCC 12 mishandles temporaries in co_await expressions.
    AuthService &auth = tree->authService();
    const std::function<bool()> authReady = [&auth] { return auth.isInitialized() && auth.backgroundTasks() == 0; };
    // The result is not checked: after 20 s the sign-in goes ahead anyway.
    co_await until(authReady, 20000);
    say(QStringLiteral("Signing in as ") + email);
    const AccountUser user = co_await auth.signInWithEmail(email, password);
    // Captures the uid by value and also waits for the background work the sign-in starts.
    const std::function<bool()> signedIn = [&auth, uid = user.uid] { return auth.uid() == uid && auth.backgroundTasks() == 0; };
    if (!co_await until(signedIn, 20000))
        throw AppException(QStringLiteral("the sign-in did not settle"));

    say(QStringLiteral("The provider syncs the user's panel account at start-up"));
    VpnProvider &vpn = tree->vpnProvider();
    MarzbanService &marzban = tree->marzbanService();
    // Needs both the panel user and the VPN link, so a sync that yields only one of them still
    // times out.
    const std::function<bool()> synced = [&] { return marzban.lastUser().has_value() && vpn.currentLink().has_value(); };
    if (!co_await until(synced, 20000))
        throw AppException(QStringLiteral("the start-up sync found no link"));
    co_return tree;
}

// Takes ownership; a null tree returns at once. The raw pointer stays valid because `tree` lives
// in the frame until reset(), which runs whether or not the wait timed out.
QCoro::Task<> DemoStack::shutDown(std::unique_ptr<ServiceTree> tree)
{
    if (!tree)
        co_return;
    ServiceTree *t = tree.get();
    const std::function<bool()> quiet = [t] {
        return t->authService().backgroundTasks() == 0;
    };
    co_await until(quiet, 20000);
    tree.reset();
}

DesktopProxy DemoStack::desktopProxy() const
{
    // Strips every single quote from the gsettings values. The port is read as an integer, and
    // text that does not parse gives 0.
    const auto unquote = [](QString s) { return s.remove(QLatin1Char('\'')); };
    DesktopProxy p;
    p.mode = unquote(m_desktop->gget(QStringLiteral("org.gnome.system.proxy mode")));
    p.host = unquote(m_desktop->gget(QStringLiteral("org.gnome.system.proxy.http host")));
    p.port = m_desktop->gget(QStringLiteral("org.gnome.system.proxy.http port")).toInt();
    return p;
}

// Empty unless the desktop mode is "manual", and empty on any network error, so an empty body and
// a failure look the same.
QCoro::Task<QByteArray> DemoStack::fetchThroughDesktopProxy(QUrl url) const
{
    const DesktopProxy p = desktopProxy();
    if (p.mode != QLatin1String("manual"))
        co_return QByteArray();
    QNetworkAccessManager nam;
    nam.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, p.host, quint16(p.port)));
    QNetworkRequest request(url);
    request.setTransferTimeout(10000);
    // The reply is owned here and deleted when the coroutine ends; the co_await resumes once it
    // has finished.
    std::unique_ptr<QNetworkReply> reply(nam.get(request));
    co_await reply.get();
    if (reply->error() != QNetworkReply::NoError)
        co_return QByteArray();
    co_return reply->readAll();
}

} // namespace kivo::test

#include "demo_stack.h"

#include "engine/engine_configs.h"
#include "geoip_dat.h"
#include "platform/command_runner.h"

#include <QCoro/QCoroNetworkReply>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>

namespace kivo::test {

DemoStack::DemoStack() = default;

DemoStack::~DemoStack()
{
    m_vless.stop();
    m_auth.stop();
    m_firestore.stop();
}

bool DemoStack::enginePortsFree()
{
    for (int p : {kSocksPort, kHttpPort, kApiPort}) {
        if (testpeers::isListening(quint16(p)))
            return false;
    }
    return true;
}

bool DemoStack::start(bool emulators, QString *error, const std::function<void(QString)> &step)
{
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
    m_desktop = std::make_unique<testpeers::PrivateDesktop>();
    m_desktop->applyToProcess();
    m_desktop->setUserProxy();

    say(QStringLiteral("VLESS+TLS server with a throw-away certificate"));
    const QString serverDir = m_dir.path() + QStringLiteral("/vless");
    QDir().mkpath(serverDir);
    if (!m_vless.start(serverDir, error))
        return false;
    // The engine trusts the server's throw-away certificate.
    qputenv("SSL_CERT_FILE", m_vless.certificateFile().toLocal8Bit());

    say(QStringLiteral("web page on loopback"));
    m_page.route(QStringLiteral("/"), [] { return QString::fromLatin1(kPageText); });
    m_pagePort = m_page.listen(QHostAddress::LocalHost, 0);
    if (m_pagePort == 0) {
        *error = QStringLiteral("the web page could not listen");
        return false;
    }
    m_closedPort = testpeers::freeLoopbackPort();

    m_engineDir = m_dir.path() + QStringLiteral("/engines");
    QDir().mkpath(m_engineDir);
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
    m_panel.acceptToken(QStringLiteral("panel-admin-token-0"));
    m_panel.setLinkTemplates({m_vless.link()});

    say(QStringLiteral("cloud functions"));
    if (!m_functions.start()) {
        *error = QStringLiteral("the functions peer did not start");
        return false;
    }
    m_functions.acceptAnyToken(true);
    m_functions.setPublicConfig(QJsonObject{
        {QStringLiteral("free_limit_gb"), kFreeLimitGb},
        {QStringLiteral("subscription_price"), 149},
        {QStringLiteral("is_maintenance"), false},
        {QStringLiteral("server_ips"), QJsonArray{QStringLiteral("127.0.0.1")}},
        {QStringLiteral("marzban_servers"),
         QJsonArray{QJsonObject{{QStringLiteral("name"), QStringLiteral("Local panel")},
                                {QStringLiteral("url"), m_panel.baseUrl()},
                                {QStringLiteral("inbounds"), QJsonArray{QStringLiteral("VLESS TCP REALITY")}}}}},
    });

    m_emulators = emulators;
    if (emulators) {
        say(QStringLiteral("Firestore emulator"));
        if (!m_firestore.start(peersDir() + QStringLiteral("/firestore.rules"), error))
            return false;
        say(QStringLiteral("Auth emulator (about 15 s)"));
        if (!m_auth.start(error))
            return false;
    }
    return true;
}

QString DemoStack::newDataDir()
{
    const QString d = m_dir.path() + QStringLiteral("/app%1").arg(++m_runs);
    QDir().mkpath(d);
    return d;
}

AppConfig DemoStack::config(const QString &dataDir) const
{
    AppConfig c = m_emulators ? emulatorConfig(m_auth.origin(), m_firestore.origin(), m_functions.baseUrl()) : AppConfig{};
    if (!m_emulators) {
        c.functionsUrl = m_functions.baseUrl();
        c.projectId = QString::fromLatin1(kEmulatorProject);
        c.firestoreOrigin = QStringLiteral("http://127.0.0.1:%1").arg(m_closedPort);
    }
    c.panelCaFile = m_panel.caFile();
    c.engineDir = m_engineDir;
    c.dataDir = dataDir;
    // The ping's targets: its HTTPS trace page is not there, its plain-HTTP fallback is our page.
    c.resolverCloudflare = QStringLiteral("127.0.0.1:%1").arg(m_closedPort);
    c.captivePortalHost = QStringLiteral("127.0.0.1:%1").arg(m_pagePort);
    return c;
}

ServicePlatform DemoStack::platform(const AppConfig &config) const
{
    return ServicePlatform::forDataDir(config, std::make_unique<ProcessCommandRunner>(QStringList{}, m_desktop->environment()));
}

QUrl DemoStack::pageUrl() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(m_pagePort));
}

DesktopProxy DemoStack::desktopProxy() const
{
    const auto unquote = [](QString s) { return s.remove(QLatin1Char('\'')); };
    DesktopProxy p;
    p.mode = unquote(m_desktop->gget(QStringLiteral("org.gnome.system.proxy mode")));
    p.host = unquote(m_desktop->gget(QStringLiteral("org.gnome.system.proxy.http host")));
    p.port = m_desktop->gget(QStringLiteral("org.gnome.system.proxy.http port")).toInt();
    return p;
}

QCoro::Task<QByteArray> DemoStack::fetchThroughDesktopProxy(QUrl url) const
{
    const DesktopProxy p = desktopProxy();
    if (p.mode != QLatin1String("manual"))
        co_return QByteArray();
    QNetworkAccessManager nam;
    nam.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, p.host, quint16(p.port)));
    QNetworkRequest request(url);
    request.setTransferTimeout(10000);
    std::unique_ptr<QNetworkReply> reply(nam.get(request));
    co_await reply.get();
    if (reply->error() != QNetworkReply::NoError)
        co_return QByteArray();
    co_return reply->readAll();
}

} // namespace kivo::test

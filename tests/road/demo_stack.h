#pragma once
// The local stack the whole road runs on: the Auth and Firestore emulators, the
// functions peer, the panel peer over HTTPS, a VLESS+TLS server, a web page, the real
// engine (Debian's v2ray behind the xray adapter) and a private desktop whose proxy
// settings the app changes. Shared by the road tests, the demo and the connect benchmark.

#include "app/service_tree.h"
#include "core/app_config.h"
#include "desktop_fixture.h"
#include "panel/panel_peer.h"
#include "peers/emulators.h"
#include "peers/functions_peer.h"
#include "support/wine_path.h"
#include "vless_server.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QHttpServer>
#include <QJsonObject>
#include <QString>
#include <QTemporaryDir>
#include <QUrl>

#include <functional>
#include <memory>
#include <vector>

namespace kivo::test {

// The proxy the desktop settings name, as "host:port"; empty when they name none.
struct DesktopProxy {
    QString mode;
    QString host;
    int port = 0;
};

class DemoStack {
public:
    static constexpr const char *kPageText = "Hello from the page behind the tunnel";
    static constexpr int kFreeLimitGb = 1;
    // The demo's account, made verified on the Auth emulator by the demo and its tests.
    static constexpr const char *kDemoEmail = "demo@kivo.test";
    static constexpr const char *kDemoPassword = "Demo-Pass-2468";

    DemoStack();
    ~DemoStack();

    // How the app reaches each peer, for a benchmark over a slow network: given the peer's
    // name ("accounts", "documents", "functions", "panel 1", "panel 2", ...) and its origin
    // ("http://127.0.0.1:<port>"), the origin the app is pointed at instead (a relay in front
    // of it); called again for the same peer, it must give the same. Set before start().
    using PeerOrigins = std::function<QString(const QString &peer, const QString &origin)>;
    void setPeerOrigins(PeerOrigins origins) { m_peerOrigins = std::move(origins); }
    // How many panels start() starts (one unless set), each with the same link and its own
    // admin token; the configuration trusts every panel's CA. Set before start().
    void setPanelCount(int count) { m_panelCount = count; }
    // The remote configuration lists the first `count` panels (start() lists them all), from
    // the next app start on.
    void listPanels(int count);

    // Starts every peer; the emulators only when `emulators` (the slowest: they start
    // first, the other peers beside them).
    // `step` hears what is being started.
    bool start(bool emulators, QString *error, const std::function<void(QString)> &step = {});
    // The engine ports are free (nothing else may hold them while the road runs).
    static bool enginePortsFree();

    // A configuration pointed at the peers, with its own data folder.
    AppConfig config(const QString &dataDir) const;
    // The private desktop's proxy, the engine folder with the stand-in engine.
    ServicePlatform platform(const AppConfig &config) const;
    // A fresh data folder for one app run.
    QString newDataDir();

    testpeers::PrivateDesktop &desktop() { return *m_desktop; }
    testpeers::VlessServer &vless() { return m_vless; }
    PanelPeer &panel() { return m_panel; }
    FunctionsPeer &functions() { return m_functions; }
    AuthEmulator &auth() { return m_auth; }
    FirestoreEmulator &firestore() { return m_firestore; }
    QString engineDir() const { return m_engineDir; }
    // The stack's own folder, gone with it.
    QString dir() const { return m_dir.path(); }
    QUrl pageUrl() const;
    // The link the panel hands every account: the local VLESS+TLS server.
    QString link() const { return m_vless.link(); }

    // An account on the Auth emulator whose address is verified, as a new user leaves it:
    // the sign-up, then the link in the verification mail the emulator keeps followed. An
    // account of that address left on the same emulator by an earlier run is taken as it
    // is (and verified). Its uid; empty on failure.
    QString createUser(const QString &email, const QString &password) const;

    // A program start with a signed-in user: an account on the Auth emulator (see
    // createUser), then signIn with this stack's configuration.
    QCoro::Task<std::unique_ptr<ServiceTree>> signedInApp(QString email, QString password,
                                                          std::function<void(QString)> step = {});
    // The service tree on `config`, backend and remote configuration, the sign-in with an
    // existing account, then the root's first lookups, until the provider's start-up sync
    // has ended. Throws AppException.
    QCoro::Task<std::unique_ptr<ServiceTree>> signIn(AppConfig config, QString email, QString password,
                                                     std::function<void(QString)> step = {});

    // How the program's configuration file names files: as this system does, or as the
    // Windows program under Wine does (the Linux root as drive Z:).
    enum class Paths { native, wine };
    // What the program's configuration file (KIVO_CONFIG) holds to run on this stack: the
    // backend's key and project, the three origins, the functions, the panels' CA, the
    // ping's targets on loopback and, when given, the engines' folder. AppConfig's keys.
    QJsonObject programConfig(Paths paths = Paths::native, const QString &engineDir = {}) const;
    // For the Windows program under Wine: a folder of the stack's own (gone with it) that
    // holds the Windows stand-in engine as xray.exe. Empty when the stand-in is not built.
    QString windowsEngineDir();
    // Where the cross build puts the Windows stand-in engine.
    static QString windowsStandInEngine();
    // Lets work still under way end (it resumes into the services), then ends the tree.
    static QCoro::Task<> shutDown(std::unique_ptr<ServiceTree> tree);
    // Runs `job` from `app`'s event loop; its result is the exit code.
    static int exec(QCoreApplication &app, QCoro::Task<int> (*job)());
    // Polls until `ready` holds or `ms` pass.
    static QCoro::Task<bool> until(std::function<bool()> ready, int ms);

    DesktopProxy desktopProxy() const;
    // GET through the proxy the desktop settings name (not bypassing loopback, which a
    // desktop browser would do: the page must be reached through the tunnel).
    QCoro::Task<QByteArray> fetchThroughDesktopProxy(QUrl url) const;

private:
    // `url` with its origin as the app reaches `peer`.
    QString reached(const QString &peer, const QString &url) const;

    QTemporaryDir m_dir;
    std::unique_ptr<testpeers::PrivateDesktop> m_desktop;
    testpeers::VlessServer m_vless;
    PanelPeer m_panel;
    std::vector<std::unique_ptr<PanelPeer>> m_morePanels;
    int m_panelCount = 1;
    QString m_panelsCaFile; // every panel's CA, when there are several
    PeerOrigins m_peerOrigins;
    FunctionsPeer m_functions;
    AuthEmulator m_auth;
    FirestoreEmulator m_firestore;
    QHttpServer m_page;
    quint16 m_pagePort = 0;
    quint16 m_closedPort = 0;
    QString m_engineDir;
    bool m_emulators = false;
    int m_runs = 0;
};

} // namespace kivo::test

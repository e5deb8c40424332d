// The README's main job: the client's services against the local demo stack, one step per
// line, then, where there is a display, the real window on the same services. A private
// desktop keeps the user's own proxy settings untouched. Closing the window, Ctrl+C,
// SIGTERM and SIGHUP all end it the same way: a connection is ended first (within
// bounds, as the tray's exit does), then the stack stops, so nothing of it outlives the
// demo.
// With --serve [FILE] it only runs the stack, with the demo account verified, and writes a
// configuration for kivo_vpn and, beside it, one for kivo_vpn.exe under Wine, until stopped.
// KIVO_DEMO_LOG=1 shows the app's own log lines as well.
#include "demo_stack.h"
#include "demo_window.h"
#include "stop_signals.h"

#include "app/app_info.h"
#include "app/desktop.h"
#include "core/async.h"
#include "core/log.h"
#include "services/auth_service.h"
#include "services/remote_config_service.h"
#include "services/vpn_provider.h"
#include "services/vpn_windows_service.h"

#include <QApplication>
#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTimer>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <utility>

using namespace kivo;
using namespace kivo::test;
using namespace std::chrono_literals;

namespace {

const QString kEmail = QString::fromLatin1(DemoStack::kDemoEmail);
const QString kPassword = QString::fromLatin1(DemoStack::kDemoPassword);
// How long the end waits for a disconnect, as the tray's exit does.
constexpr int kDisconnectWaitMs = 3000;

// What main chose: the window after the steps, or serving the stack to a configuration file.
bool g_withWindow = false;
QString g_serveFile;

void step(const QString &text)
{
    std::printf("==> %s\n", qPrintable(text));
    std::fflush(stdout);
}

void detail(const QString &text)
{
    std::printf("    %s\n", qPrintable(text));
    std::fflush(stdout);
}

QString proxyText(const DesktopProxy &p)
{
    if (p.mode != QLatin1String("manual"))
        return QStringLiteral("mode %1").arg(p.mode);
    return QStringLiteral("manual, http %1:%2").arg(p.host).arg(p.port);
}

bool sameProxy(const DesktopProxy &a, const DesktopProxy &b)
{
    return a.mode == b.mode && a.host == b.host && a.port == b.port;
}

QString signalName(int signal)
{
    switch (signal) {
    case SIGINT:
        return QStringLiteral("SIGINT");
    case SIGTERM:
        return QStringLiteral("SIGTERM");
    case SIGHUP:
        return QStringLiteral("SIGHUP");
    default:
        return QStringLiteral("signal %1").arg(signal);
    }
}

// A connection, or one on its way, is ended; false when that takes longer than `ms`.
QCoro::Task<bool> disconnectWithin(VpnProvider *vpn, int ms)
{
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        const VpnStatus s = vpn->status();
        if (s == VpnStatus::disconnected || s == VpnStatus::error)
            co_return true;
        if (clock.elapsed() > ms)
            co_return false;
        // A toggle while connecting or disconnecting is ignored: this waits for those.
        if (s == VpnStatus::connected)
            spawn(vpn, [vpn] { return vpn->toggle(); }, QStringLiteral("VpnProvider: toggle failed"));
        co_await QCoro::sleepFor(20ms);
    }
}

void sayStopping()
{
    step(QStringLiteral("Stopping the demo stack: the VLESS server, the emulators and the peers"));
}

// Thrown at the next step once a stop signal came while the steps run.
struct StopAsked : std::exception {};

class Demo {
public:
    Demo()
    {
        QObject::connect(&m_signals, &StopSignals::received, &m_signals, [this](int s) { onSignal(s); });
    }

    QCoro::Task<int> run();
    QCoro::Task<int> serve(QString file);

private:
    void onSignal(int signal);
    void checkStop() const
    {
        if (m_stopSignal != 0)
            throw StopAsked();
    }
    bool startStack();
    QCoro::Task<bool> steps();
    QCoro::Task<> windowPhase();
    QCoro::Task<bool> end();
    void showStatus();

    // Declared first: the handlers stay until everything else has gone.
    StopSignals m_signals;
    DemoStack m_stack;
    std::unique_ptr<ServiceTree> m_tree;
    std::unique_ptr<DemoWindow> m_window; // goes before the tree it shows
    std::optional<DesktopProxy> m_userProxy;
    std::optional<VpnStatus> m_shownStatus;
    int m_stopSignal = 0;
    bool m_windowOpened = false;
};

void Demo::onSignal(int signal)
{
    if (m_stopSignal != 0)
        return;
    m_stopSignal = signal;
    step(QStringLiteral("%1: ending the demo").arg(signalName(signal)));
    // The window's own way out; the steps stop at the next one.
    if (m_window)
        Q_EMIT m_window->closeRequested();
}

bool Demo::startStack()
{
    step(QStringLiteral("Starting the local demo stack"));
    QString error;
    if (!m_stack.start(true, &error, detail)) {
        // A Ctrl+C in the terminal reaches the peers too, which then fail to start.
        if (m_stopSignal == 0)
            step(QStringLiteral("FAILED: ") + error);
        return false;
    }
    m_userProxy = m_stack.desktopProxy();
    detail(QStringLiteral("the desktop user's own proxy: ") + proxyText(*m_userProxy));
    return true;
}

QCoro::Task<bool> Demo::steps()
{
    if (!startStack())
        co_return false;
    checkStop();

    // The engine service takes SIGINT for itself when the sign-in makes it: take it back
    // at each step.
    const std::function<void(QString)> say = [this](const QString &s) {
        step(s);
        m_signals.claim();
    };
    m_tree = co_await m_stack.signedInApp(kEmail, kPassword, say);
    m_signals.claim();
    checkStop();
    AuthService &auth = m_tree->authService();
    VpnProvider &vpn = m_tree->vpnProvider();
    const RemoteConfigService &remote = m_tree->remoteConfigService();
    detail(QStringLiteral("configLoaded: %1, panels: %2, free limit: %3 GB")
               .arg(m_tree->configLoaded() ? QStringLiteral("true") : QStringLiteral("false"))
               .arg(remote.servers().size())
               .arg(remote.freeLimitGb()));
    detail(QStringLiteral("signed in, uid %1, address verified: %2, premium: %3")
               .arg(auth.uid().value_or(QString()),
                    auth.currentUser() && auth.currentUser()->emailVerified ? QStringLiteral("yes") : QStringLiteral("no"),
                    auth.hasPremiumAccess() ? QStringLiteral("yes") : QStringLiteral("no")));
    if (const auto &u = vpn.panelUser()) {
        detail(QStringLiteral("panel account: status %1, %2 link(s), used %3")
                   .arg(u->status)
                   .arg(u->links.size())
                   .arg(u->usedFormatted()));
    }
    detail(QStringLiteral("chosen server: ") + vpn.locationName());

    step(QStringLiteral("Power toggle: connect"));
    QElapsedTimer clock;
    clock.start();
    co_await vpn.toggle(auth.hasPremiumAccess());
    detail(QStringLiteral("status %1 after %2 ms").arg(vpnStatusName(vpn.status())).arg(clock.elapsed()));
    if (vpn.status() != VpnStatus::connected)
        throw AppException(vpn.errorMessage().value_or(QStringLiteral("not connected")));
    detail(QStringLiteral("engine pid %1, desktop proxy now: %2")
               .arg(vpn.windowsService().enginePid().value_or(0))
               .arg(proxyText(m_stack.desktopProxy())));
    checkStop();

    step(QStringLiteral("Fetching %1 through the desktop's proxy").arg(m_stack.pageUrl().toString()));
    const QByteArray page = co_await m_stack.fetchThroughDesktopProxy(m_stack.pageUrl());
    detail(QStringLiteral("page: \"%1\"").arg(QString::fromUtf8(page)));
    const QString needle = QStringLiteral("127.0.0.1:%1").arg(m_stack.pageUrl().port());
    for (const QString &line : m_stack.vless().accessLog().split(QLatin1Char('\n'))) {
        if (line.contains(needle))
            detail(QStringLiteral("VLESS server carried it: ") + line.trimmed());
    }
    if (page != DemoStack::kPageText)
        throw AppException(QStringLiteral("the page did not come through the tunnel"));
    checkStop();

    const std::function<bool()> pinged = [&vpn, this] { return vpn.stats().ping > 0 || m_stopSignal != 0; };
    co_await DemoStack::until(pinged, 3000);
    checkStop();
    detail(QStringLiteral("meters: down %1, up %2, ping %3 ms")
               .arg(formatBytes(vpn.stats().download), formatBytes(vpn.stats().upload))
               .arg(vpn.stats().ping));

    step(QStringLiteral("Power toggle: disconnect"));
    clock.restart();
    co_await vpn.toggle();
    detail(QStringLiteral("status %1 after %2 ms").arg(vpnStatusName(vpn.status())).arg(clock.elapsed()));
    const DesktopProxy after = m_stack.desktopProxy();
    detail(QStringLiteral("desktop proxy restored: ") + proxyText(after));
    if (vpn.status() != VpnStatus::disconnected || !sameProxy(after, *m_userProxy))
        throw AppException(QStringLiteral("the disconnect did not restore the user's proxy"));
    step(QStringLiteral("Done: sign-in, connect, a page through the tunnel, disconnect"));
    co_return true;
}

// What the window's power button did, as it happens: the status and the desktop's proxy.
void Demo::showStatus()
{
    const VpnStatus s = m_tree->vpnProvider().status();
    if (m_shownStatus == s)
        return;
    m_shownStatus = s;
    QString line = QStringLiteral("window: ") + vpnStatusName(s);
    if (s == VpnStatus::connected || s == VpnStatus::disconnected || s == VpnStatus::error)
        line += QStringLiteral(", desktop proxy: ") + proxyText(m_stack.desktopProxy());
    detail(line);
}

QCoro::Task<> Demo::windowPhase()
{
    checkStop();
    step(QStringLiteral("Opening the window: the power button connects through the demo stack; close the window to end"));
    m_window = std::make_unique<DemoWindow>(*m_tree);
    m_windowOpened = true;
    m_shownStatus = m_tree->vpnProvider().status();
    QObject::connect(&m_tree->vpnProvider(), &VpnProvider::changed, m_window.get(), [this] { showStatus(); });
    m_window->show();
    co_await qCoro(m_window.get(), &DemoWindow::closeRequested);
    // The close event (or signal) that asked for this unwinds before the window goes.
    co_await QCoro::sleepFor(0ms);
    m_window->hide();
    if (m_stopSignal == 0)
        step(QStringLiteral("Window closed: ending the demo"));
}

QCoro::Task<bool> Demo::end()
{
    bool clean = true;
    if (m_tree) {
        m_window.reset();
        VpnProvider &vpn = m_tree->vpnProvider();
        const bool connected = vpn.status() != VpnStatus::disconnected && vpn.status() != VpnStatus::error;
        if (connected) {
            step(QStringLiteral("Disconnecting first"));
            if (!co_await disconnectWithin(&vpn, kDisconnectWaitMs))
                detail(QStringLiteral("the disconnect did not finish within %1 ms").arg(kDisconnectWaitMs));
            detail(QStringLiteral("status ") + vpnStatusName(vpn.status()));
        }
        const DesktopProxy now = m_stack.desktopProxy();
        if (m_userProxy && sameProxy(now, *m_userProxy)) {
            // The steps have said so already when they ran to their end.
            if (connected || m_windowOpened || m_stopSignal != 0)
                detail(QStringLiteral("desktop proxy restored: ") + proxyText(now));
        } else {
            step(QStringLiteral("FAILED: the desktop proxy was left at ") + proxyText(now));
            clean = false;
        }
        co_await DemoStack::shutDown(std::move(m_tree));
    }
    sayStopping();
    co_return clean;
}

QCoro::Task<int> Demo::run()
{
    bool ok = false;
    try {
        ok = co_await steps();
        if (ok && g_withWindow)
            co_await windowPhase();
    } catch (const StopAsked &) {
        ok = true;
    } catch (const std::exception &e) {
        step(QStringLiteral("FAILED: ") + errorText(e));
    }
    const bool clean = co_await end();
    // Stopped on the way: as far as it went, it went well.
    co_return (ok || m_stopSignal != 0) && clean ? 0 : 1;
}

// The Windows program's file beside the Linux one: "kivo_config.json" -> "kivo_config-wine.json".
QString wineSibling(const QString &file)
{
    const QFileInfo info(file);
    const QString suffix = info.suffix();
    return info.dir().filePath(info.completeBaseName() + QStringLiteral("-wine")
                               + (suffix.isEmpty() ? QString() : QLatin1Char('.') + suffix));
}

// A word a shell takes as it stands: quoted when it holds more than a path's plain characters.
QString shellWord(const QString &word)
{
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_@%+=:,./-]+$"));
    if (plain.match(word).hasMatch())
        return word;
    return QLatin1Char('\'') + QString(word).replace(QLatin1String("'"), QLatin1String("'\\''")) + QLatin1Char('\'');
}

bool writeJson(const QString &file, const QJsonObject &o)
{
    QFile out(file);
    return out.open(QIODevice::WriteOnly) && out.write(QJsonDocument(o).toJson()) >= 0 && out.flush();
}

QCoro::Task<int> Demo::serve(QString file)
{
    // Wine's ECDSA check refuses a valid signature now and then: RSA keys serve both programs.
    m_stack.panel().setKeys(PanelPeer::Keys::Rsa);
    if (!startStack()) {
        sayStopping();
        co_return m_stopSignal != 0 ? 0 : 1;
    }
    if (m_stopSignal == 0) {
        step(QStringLiteral("Making the account on the Auth emulator: %1, address verified").arg(kEmail));
        if (m_stack.createUser(kEmail, kPassword).isEmpty()) {
            step(QStringLiteral("FAILED: the account could not be made"));
            co_return 1;
        }
        if (file.isEmpty())
            file = m_stack.dir() + QStringLiteral("/kivo_config.json");
        const QString wineFile = wineSibling(file);
        // The program runs the demo's engine, which trusts the VLESS server's throw-away
        // certificate through SSL_CERT_FILE in the command's environment.
        const QJsonObject config = m_stack.programConfig(DemoStack::Paths::native, m_stack.engineDir());
        const QString wineEngines = m_stack.windowsEngineDir();
        for (const auto &[name, content] : {std::pair{file, config},
                                            std::pair{wineFile, m_stack.programConfig(DemoStack::Paths::wine, wineEngines)}}) {
            if (!writeJson(name, content)) {
                step(QStringLiteral("FAILED: cannot write ") + name);
                QFile::remove(file);
                co_return 1;
            }
        }

        step(QStringLiteral("The stack's addresses"));
        detail(QStringLiteral("Auth emulator:      ") + m_stack.auth().origin());
        detail(QStringLiteral("Firestore emulator: ") + config.value(QStringLiteral("firestore_origin")).toString());
        detail(QStringLiteral("cloud functions:    ") + config.value(QStringLiteral("functions_url")).toString());
        detail(QStringLiteral("panel (HTTPS):      ") + m_stack.panel().baseUrl());
        detail(QStringLiteral("panel's CA file:    ") + config.value(QStringLiteral("panel_ca_file")).toString());
        detail(QStringLiteral("VLESS+TLS server:   127.0.0.1:%1, certificate %2")
                   .arg(m_stack.vless().port())
                   .arg(m_stack.vless().certificateFile()));
        detail(QStringLiteral("web page:           ") + m_stack.pageUrl().toString());
        detail(QStringLiteral("engines (Linux):    %1 (v2ray behind the xray adapter)").arg(m_stack.engineDir()));
        detail(QStringLiteral("engines (Windows):  ")
               + (wineEngines.isEmpty() ? QStringLiteral("none: the stand-in engine is not built (%1)").arg(DemoStack::windowsStandInEngine())
                                        : wineEngines + QStringLiteral(" (the stand-in engine as xray.exe)")));
        detail(QStringLiteral("account:            %1, password %2, address verified").arg(kEmail, kPassword));
        step(QStringLiteral("Configuration for the program: ") + file);
        detail(QStringLiteral("the engines: the demo's (above); SSL_CERT_FILE in the command lets them trust the VLESS "
                              "server's throw-away certificate"));
        detail(QStringLiteral("Linux:   SSL_CERT_FILE=%1 KIVO_CONFIG=%2 %3")
                   .arg(shellWord(m_stack.vless().certificateFile()), shellWord(file), shellWord(QStringLiteral(KIVO_PROGRAM))));
        step(QStringLiteral("Configuration for the Windows program under Wine: ") + wineFile);
        detail(QStringLiteral("the same, its files as Wine's drive Z: names them; ")
               + (wineEngines.isEmpty() ? QStringLiteral("no engines: the program signs in but cannot connect")
                                        : QStringLiteral("the engines: ") + winPath(wineEngines)));
        const QString winProgram = QStringLiteral(KIVO_WIN_PROGRAM);
        detail(QStringLiteral("Windows: KIVO_CONFIG=%1 WINEDEBUG=-all wine %2").arg(shellWord(winPath(wineFile)), shellWord(winProgram)));
        if (!QFile::exists(winProgram))
            detail(QStringLiteral("(the Windows program is not built here: KIVO_WIN=1 bash scripts/build.sh)"));
        step(QStringLiteral("Serving until Ctrl+C (or SIGTERM, SIGHUP)"));
        if (m_stopSignal == 0)
            co_await qCoro(&m_signals, &StopSignals::received);
        // They name a stack that is about to go.
        QFile::remove(file);
        QFile::remove(wineFile);
    }
    sayStopping();
    co_return 0;
}

QCoro::Task<int> runDemo()
{
    Demo demo;
    co_return co_await demo.run();
}

QCoro::Task<int> serveDemo()
{
    Demo demo;
    co_return co_await demo.serve(g_serveFile);
}

} // namespace

int main(int argc, char **argv)
{
    bool serve = false;
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg(argv[i]);
        if (arg == "--serve" && !serve) {
            serve = true;
        } else if (serve && g_serveFile.isEmpty() && !arg.startsWith('-')) {
            g_serveFile = QDir::current().absoluteFilePath(QString::fromLocal8Bit(arg));
        } else {
            std::fprintf(stderr, "usage: %s [--serve [CONFIG_FILE]]\n", argv[0]);
            return 2;
        }
    }

    // Never the user's own files, keyring or desktop settings: a home of its own from the
    // start (the stack's private desktop takes over once the stack runs).
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/kivo_demo-XXXXXX"));
    if (!home.isValid()) {
        std::fprintf(stderr, "kivo_demo: no temporary folder\n");
        return 1;
    }
    qputenv("HOME", QFile::encodeName(home.path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.path() + QStringLiteral("/.config")));
    qputenv("XDG_DATA_HOME", QFile::encodeName(home.path() + QStringLiteral("/.local/share")));
    qputenv("GSETTINGS_BACKEND", "keyfile");
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");

    // With a display (and not KIVO_DEMO_HEADLESS) the demo ends in the real window.
    g_withWindow = !serve && !qEnvironmentVariableIsSet("KIVO_DEMO_HEADLESS") && sessionHasDisplay();
    std::unique_ptr<QCoreApplication> app;
    if (g_withWindow) {
        auto gui = std::make_unique<QApplication>(argc, argv);
        // The demo ends through its own path, not when a window goes.
        gui->setQuitOnLastWindowClosed(false);
        app = std::move(gui);
    } else {
        app = std::make_unique<QCoreApplication>(argc, argv);
    }
    setApplicationIdentity();
    Log::setConsoleEnabled(qEnvironmentVariableIsSet("KIVO_DEMO_LOG"));
    return DemoStack::exec(*app, serve ? &serveDemo : &runDemo);
}

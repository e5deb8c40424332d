#include "app/startup.h"

#include "core/async.h"
#include "core/failures.h"
#include "core/log.h"
#include "core/shutdown_signals.h"
#include "services/auth_service.h"
#include "services/lang_service.h"
#include "services/remote_config_service.h"
#include "services/vpn_provider.h"
#include "screens/app_pages.h"
#include "screens/kivo_vpn_app.h"
#include "theme/app_theme.h"
#include "widgets/frame_clock.h"

namespace kivo {

Startup::Startup(AppConfig config, bool desktop, WindowHost *host, QObject *parent)
    : QObject(parent), m_config(std::move(config)), m_withDesktop(desktop), m_host(host ? host : &m_ownWindow)
{
    m_single.showWindow = [this] {
        if (m_windowManager) {
            m_windowManager->show();
            m_windowManager->focus();
        }
    };
}

Startup::~Startup() = default;

QCoro::Task<> Startup::run()
{
    // PortTaken runs on without the listener: it has said so in the log. Every outcome
    // that goes on holds the per-user lock, for as long as m_single lives: the engine
    // service made below starts the clean-up of a crashed run (the proxy, stray engines),
    // which must never meet a running instance's proxy and engine.
    const SingleInstance::Outcome outcome = co_await m_single.ensure();
    if (outcome == SingleInstance::Outcome::HandedOver || outcome == SingleInstance::Outcome::AlreadyRunning) {
        m_host->exit(0);
        co_return;
    }

    // The window comes first, with the loading page, so that a slow backend never leaves
    // the user without one.
    if (m_withDesktop)
        openWindow();

    m_tree = std::make_unique<ServiceTree>(m_config, ServicePlatform::forThisComputer(m_config));
    bool configLoaded = false;
    try {
        m_tree->startBackend();
        configLoaded = co_await m_tree->remoteConfigService().init();
    } catch (const std::exception &e) {
        Log::line(QStringLiteral("Main: Firebase error: ") + errorText(e));
        configLoaded = false;
    }
    m_tree->setConfigLoaded(configLoaded);

    // What the root looks up on its first pass: the language, the account, the provider.
    m_tree->langService();
    m_tree->authService();
    m_tree->vpnProvider();
    // Signals and the end of the session leave as the tray's exit does: the connection
    // ended as the toggle ends it, then the program through its host. Registered after
    // the engine service's own clean-up, so that this one answers.
    WindowHost *host = m_host;
    ShutdownSignals::registerCleanup(this, [this] { return endConnection(); }, [host] { host->exit(0); });
    if (m_withDesktop)
        showRoot(configLoaded);
    Log::line(QStringLiteral("Main: started (configLoaded: %1)").arg(configLoaded ? QStringLiteral("true") : QStringLiteral("false")));
    Q_EMIT ready(configLoaded);
}

QCoro::Task<> Startup::endConnection()
{
    if (m_tree)
        co_await m_tree->vpnProvider().shutDown();
}

void Startup::openWindow()
{
    AppTheme::prepareApplication();
    m_window = std::make_unique<MainWindow>();
    m_window->setContent(new LoadingPage);
    connect(m_window.get(), &MainWindow::firstFrame, this, [] { Log::line(QStringLiteral("Main: window shown")); });
    FrameClock::instance().watchWindow(m_window.get());
    m_windowManager = m_host->open(m_window.get());
}

void Startup::showRoot(bool configLoaded)
{
    ServiceTree &t = *m_tree;
    WindowHost *host = m_host;
    m_desktop = std::make_unique<Desktop>(&t.remoteConfigService(), &t.authService(), m_windowManager.get(),
                                          &t.settingsStore(), [host](int code) { host->exit(code); });
    DesktopService *desktop = &m_desktop->service();
    ScreenServices services = t.screenServices();
    services.desktop = desktop;
    services.exitApp = [desktop] {
        spawn(desktop, [desktop] { return desktop->exitApp(); }, QStringLiteral("DesktopService: exit"));
    };
    // The root starts the desktop integration (tray, hot key, launch at start-up) itself.
    m_window->setContent(new KivoVpnApp(services, configLoaded));
}

} // namespace kivo

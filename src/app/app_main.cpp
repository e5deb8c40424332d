#include "app/app_main.h"

#include "app/app_info.h"
#include "app/desktop.h"
#include "core/app_config.h"
#include "core/async.h"
#include "core/log.h"
#include "platform/session_bus.h"

#include <QApplication>
#include <QTimer>

namespace kivo {

// With a display the desktop integration runs (tray, hot key, launch at start-up); without
// one the services run headless. Either way a second start hands over and ends.
App::App(int argc, char **argv, WindowHost *host)
    : m_programName(argc > 0 && argv[0] ? QByteArray(argv[0]) : QByteArrayLiteral("kivo_vpn"))
{
    // Before Qt's accessibility bridge or anything else asks for the session bus.
    preventSessionBusAutolaunch();
    m_argv[0] = m_programName.data();
    const bool desktop = sessionHasDisplay();
    if (desktop) {
        auto gui = std::make_unique<QApplication>(m_argc, m_argv);
        // Only the tray's exit entry ends the app: not a closed menu or window.
        gui->setQuitOnLastWindowClosed(false);
        m_application = std::move(gui);
    } else {
        m_application = std::make_unique<QCoreApplication>(m_argc, m_argv);
    }
    setApplicationIdentity();
    const AppConfig config = AppConfig::load();
    Log::registerSecret(config.apiKey);
    Log::line(QStringLiteral("Main: configuration %1 (%2)")
                  .arg(config.sourcePath, config.fileLoaded ? QStringLiteral("loaded") : QStringLiteral("defaults")));

    m_startup = std::make_unique<Startup>(config, desktop, host);
    // Started from the event loop, so that an early exit reaches a running loop.
    Startup *startup = m_startup.get();
    QTimer::singleShot(0, startup, [startup] {
        spawn(startup, [startup] { return startup->run(); }, QStringLiteral("Main: start-up failed"));
    });
}

App::~App() = default;

} // namespace kivo

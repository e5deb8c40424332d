#include "app/app_info.h"
#include "app/desktop.h"
#include "app/startup.h"
#include "core/app_config.h"
#include "core/async.h"
#include "core/log.h"

#include <QApplication>
#include <QCoreApplication>
#include <QTimer>

#include <memory>

// With a display the desktop integration runs (tray, hot key, launch at start-up); without
// one the services run headless. Either way a second start hands over and ends.
int main(int argc, char **argv)
{
    const bool desktop = kivo::sessionHasDisplay();
    std::unique_ptr<QCoreApplication> qapp;
    if (desktop) {
        auto gui = std::make_unique<QApplication>(argc, argv);
        // Only the tray's exit entry ends the app: not a closed menu or window.
        gui->setQuitOnLastWindowClosed(false);
        qapp = std::move(gui);
    } else {
        qapp = std::make_unique<QCoreApplication>(argc, argv);
    }
    kivo::setApplicationIdentity();
    const kivo::AppConfig config = kivo::AppConfig::load();
    kivo::Log::registerSecret(config.apiKey);
    kivo::Log::line(QStringLiteral("Main: configuration %1 (%2)")
                        .arg(config.sourcePath, config.fileLoaded ? QStringLiteral("loaded") : QStringLiteral("defaults")));

    kivo::Startup startup(config, desktop);
    // Started from the event loop, so that an early exit(0) reaches a running loop.
    QTimer::singleShot(0, &startup, [&startup] {
        kivo::spawn(&startup, [&startup] { return startup.run(); }, QStringLiteral("Main: start-up failed"));
    });
    return qapp->exec();
}

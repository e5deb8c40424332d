#include "app/app_info.h"
#include "app/startup.h"
#include "core/app_config.h"
#include "core/async.h"
#include "core/log.h"

#include <QCoreApplication>
#include <QTimer>

// Headless until the window exists: the services run, a second start hands over and ends.
int main(int argc, char **argv)
{
    QCoreApplication qapp(argc, argv);
    kivo::setApplicationIdentity();
    const kivo::AppConfig config = kivo::AppConfig::load();
    kivo::Log::registerSecret(config.apiKey);
    kivo::Log::line(QStringLiteral("Main: configuration %1 (%2)")
                        .arg(config.sourcePath, config.fileLoaded ? QStringLiteral("loaded") : QStringLiteral("defaults")));

    kivo::Startup startup(config);
    // Started from the event loop, so that an early exit(0) reaches a running loop.
    QTimer::singleShot(0, &startup, [&startup] {
        kivo::spawn(&startup, [&startup] { return startup.run(); }, QStringLiteral("Main: start-up failed"));
    });
    return qapp.exec();
}

#include "app/app_info.h"
#include "core/app_config.h"
#include "core/log.h"
#include "platform/encrypted_file_store.h"

#include <QCoreApplication>

int main(int argc, char **argv)
{
    QCoreApplication qapp(argc, argv);
    kivo::setApplicationIdentity();
    const kivo::AppConfig config = kivo::AppConfig::load();
    kivo::Log::registerSecret(config.apiKey);
    kivo::Log::line(QStringLiteral("Main: configuration %1 (%2)")
                        .arg(config.sourcePath, config.fileLoaded ? QStringLiteral("loaded") : QStringLiteral("defaults")));
    const auto store = kivo::createSettingsStore(config.resolvedDataDir());
    kivo::Log::line(QStringLiteral("Main: settings are stored in %1").arg(store->location()));
    return 0;
}

/*
 * Builds the resolver set from the configuration and picks Russian or English text from the
 * language service's locale.
 */
#include "screens/screen_services.h"

#include "services/lang_service.h"

namespace kivo {

ScreenServices::Resolvers ScreenServices::Resolvers::fromConfig(const AppConfig &config)
{
    return {config.resolverCloudflare, config.resolverGoogle, config.resolverQuad9};
}

bool isRussian(const LangService &lang)
{
    // The comparison is exact, so any locale other than "ru" counts as not Russian.
    return lang.locale() == QLatin1String("ru");
}

QString pickText(const LangService &lang, const QString &ru, const QString &en)
{
    return isRussian(lang) ? ru : en;
}

} // namespace kivo

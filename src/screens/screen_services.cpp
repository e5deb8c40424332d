#include "screens/screen_services.h"

#include "services/lang_service.h"

namespace kivo {

bool isRussian(const LangService &lang)
{
    return lang.locale() == QLatin1String("ru");
}

QString pickText(const LangService &lang, const QString &ru, const QString &en)
{
    return isRussian(lang) ? ru : en;
}

} // namespace kivo

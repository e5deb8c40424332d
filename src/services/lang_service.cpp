/*
 * Holds the UI language and looks its texts up in a fixed English and Russian table. The locale is
 * read from the settings store at construction and again whenever the store reports it unsealed,
 * and it falls back to "ru" when nothing can be read. setLocale stores a new code, and every read
 * and every change emits changed. t maps the locale through the current forms of old subtags and
 * falls back to the key itself when the table has no text for it.
 */
#include "services/lang_service.h"

#include "core/async.h"

#include <QHash>

namespace kivo {
namespace {

// One table row: a key and its English and Russian texts as UTF-8 literals.
struct Entry {
    const char *key;
    const char *en;
    const char *ru;
};

// Keys in stored order; the five status keys are the names of the connection states.
const Entry kTable[] = {
    {"settings", "Settings", "Настройки"},
    {"account", "ACCOUNT", "АККАУНТ"},
    {"username", "Username", "Имя пользователя"},
    {"status", "Status", "Статус"},
    {"data_used", "Data Used", "Использовано"},
    {"config", "CONFIGURATION", "КОНФИГУРАЦИЯ"},
    {"refresh", "Refresh Config from Server", "Обновить конфиг с сервера"},
    {"refresh_ok", "Config refreshed", "Конфиг обновлен"},
    {"lang", "Language", "Язык"},
    {"about", "ABOUT", "О ПРИЛОЖЕНИИ"},
    {"version", "App Version", "Версия приложения"},
    {"protocol", "Protocol", "Протокол"},
    {"connected", "CONNECTED", "ПОДКЛЮЧЕНО"},
    {"connecting", "CONNECTING", "ПОДКЛЮЧЕНИЕ"},
    {"disconnecting", "DISCONNECTING", "ОТКЛЮЧЕНИЕ"},
    {"disconnected", "DISCONNECTED", "ОТКЛЮЧЕНО"},
    {"error", "ERROR", "ОШИБКА"},
    {"protected", "YOUR TRAFFIC IS PROTECTED", "ВАШ ТРАФИК ЗАЩИЩЕН"},
    {"exposed", "TRAFFIC IS CURRENTLY EXPOSED", "ВАШ ТРАФИК НЕ ЗАЩИЩЕН"},
    {"tunneling", "ESTABLISHING SECURE TUNNEL...", "УСТАНОВКА СОЕДИНЕНИЯ..."},
    {"closing", "CLOSING TUNNEL...", "ЗАКРЫТИЕ ТУННЕЛЯ..."},
    {"server", "CURRENT SERVER", "ТЕКУЩИЙ СЕРВЕР"},
    {"ping", "PING", "ПИНГ"},
    {"usage", "USED", "ИСПОЛЬЗОВАНО"},
    {"limit", "LIMIT", "ЛИМИТ"},
    {"expires", "EXPIRES IN", "ИСТЕКАЕТ ЧЕРЕЗ"},
    {"ref_title", "REFERRAL SYSTEM", "РЕФЕРАЛЬНАЯ СИСТЕМА"},
    {"ref_bonus", "Get Premium Benefits", "Получите Premium"},
    {"ref_desc", "Invite 5 friends to unlock 3rd server and unlimited traffic.",
     "Пригласите 5 друзей, чтобы открыть 3-й сервер и безлимит."},
    {"ref_code", "YOUR CODE:", "ВАШ КОД:"},
    {"ref_count", "Invited:", "Приглашено:"},
    {"ref_apply", "APPLY CODE", "ВВЕСТИ КОД"},
    {"lang_note", "You can change language later in Settings", "Язык можно изменить позже в настройках"},
    {"limit_reached", "Traffic limit reached", "Лимит трафика исчерпан"},
    {"select_server", "Select Server", "Выберите сервер"},
    {"change", "Change", "Изм."},
    {"download", "Download", "Загрузка"},
    {"upload", "Upload", "Отдача"},
    {"data_usage", "Data Usage", "Использование данных"},
    {"resets_on", "Resets on", "Сброс"},
    {"get_premium", "Get Premium", "Получить Premium"},
    {"premium_subtitle", "Unlock all features", "Разблокируйте все возможности"},
    {"unlimited_speed", "Unlimited Speed", "Безлимитная скорость"},
    {"speed_desc", "No more throttling", "Больше никаких ограничений"},
    {"unlimited_traffic", "Unlimited Traffic", "Безлимитный трафик"},
    {"traffic_desc", "Browse without limits", "Пользуйтесь без ограничений"},
    {"extra_security", "Extra Security", "Дополнительная защита"},
    {"security_desc", "Enhanced encryption", "Улучшенное шифрование"},
    {"multi_device", "Multi-device", "Несколько устройств"},
    {"device_desc", "Use on all your devices", "Используйте на всех устройствах"},
    {"choose_plan", "Choose Plan", "Выбрать тариф"},
};

const QHash<QString, const Entry *> &index()
{
    // Built once on the first call. QHash::insert replaces, so a repeated key would map to its
    // last row; the pointers into the static table stay valid for the life of the program.
    static const QHash<QString, const Entry *> idx = [] {
        QHash<QString, const Entry *> h;
        for (const Entry &e : kTable)
            h.insert(QString::fromLatin1(e.key), &e);
        return h;
    }();
    return idx;
}

// Deprecated language subtags and their current forms (IANA language subtag registry).
QString canonicalLanguage(const QString &code)
{
    static const QHash<QString, QString> replaced{
        {QStringLiteral("in"), QStringLiteral("id")}, {QStringLiteral("iw"), QStringLiteral("he")},
        {QStringLiteral("ji"), QStringLiteral("yi")}, {QStringLiteral("jw"), QStringLiteral("jv")},
        {QStringLiteral("mo"), QStringLiteral("ro")}, {QStringLiteral("tl"), QStringLiteral("fil")},
    };
    // Only exact whole codes are mapped: "iw" becomes "he", while "en" or "ru" come back
    // unchanged. "en-US" is not reduced to "en", so text finds nothing for it and t returns the
    // key.
    return replaced.value(code, code);
}

} // namespace

LangService::LangService(SettingsStore *store, QObject *parent) : QObject(parent), m_store(store)
{
    // A language that could not be read at start (the settings' key could not be had) is
    // read once it can.
    if (store)
        connect(store, &SettingsStore::unsealed, this, [this] { spawn(this, [this] { return init(); }, QStringLiteral("LangService")); });
    // The first read; after each unseal the read runs again, and every run sets m_locale and emits
    // changed.
    spawn(this, [this] { return init(); }, QStringLiteral("LangService"));
}

QCoro::Task<> LangService::init()
{
    std::optional<QString> stored;
    try {
        // With no store, a failed read or no stored value, stored stays empty and the locale
        // becomes "ru".
        if (m_store)
            stored = co_await m_store->read(QString::fromLatin1(kLangKey));
    } catch (...) {
        stored.reset();
    }
    m_locale = stored.value_or(QStringLiteral("ru"));
    // Set after the first read ends, whether or not it succeeded.
    m_isLoaded = true;
    Q_EMIT changed();
}

// The code is taken by value so it lives across the co_await. m_locale changes before the write,
// so t uses the new code at once. A throwing write propagates and changed is not emitted, although
// m_locale has already changed.
QCoro::Task<> LangService::setLocale(QString code)
{
    m_locale = code;
    if (m_store)
        co_await m_store->write(QString::fromLatin1(kLangKey), code);
    Q_EMIT changed();
}

QString LangService::languageCode(const QString &locale)
{
    return canonicalLanguage(locale);
}

QString LangService::t(const QString &key) const
{
    const QString language = languageCode(m_locale);
    const QString found = text(language, key);
    // For example, with locale "ru", "ping" gives "ПИНГ"; with "de", "ping" comes back unchanged,
    // as does any key that is not in the table.
    return found.isEmpty() ? key : found;
}

QStringList LangService::keys()
{
    QStringList out;
    // In table order.
    for (const Entry &e : kTable)
        out << QString::fromLatin1(e.key);
    return out;
}

QString LangService::text(const QString &language, const QString &key)
{
    // Empty for an unknown key, or for any language other than exactly "en" or "ru".
    const Entry *e = index().value(key, nullptr);
    if (!e)
        return QString();
    if (language == QLatin1String("en"))
        return QString::fromUtf8(e->en);
    if (language == QLatin1String("ru"))
        return QString::fromUtf8(e->ru);
    return QString();
}

} // namespace kivo

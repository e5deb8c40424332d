/*
 * Turns the VPN provider's error message into one snack-bar notice per error. Each time the
 * provider changes, onChanged compares the current reason with the last one told and shows only a
 * new, non-empty one. For a Russian reader, shownReason keeps the "Exception: " prefix and hands
 * the rest to russianOf. russianOf splits it at top-level "; ", matches each part against the
 * anchored English patterns of reasons(), and fills the Russian template with each captured part
 * translated the same way. Text that matches no pattern, such as a system's own words, comes
 * through unchanged.
 */
#include "screens/connection_error_notice.h"

#include "screens/screen_services.h"
#include "services/vpn_provider.h"
#include "widgets/snack_bar.h"

#include <QList>
#include <QRegularExpression>

namespace kivo {

namespace {

// Only the text after this prefix is matched, so the prefix itself is never translated.
const QString kTextForm = QStringLiteral("Exception: ");

// The program's own reasons of a failed or lost connection: the English message as the
// code writes it, and its Russian; %1, %2 ... are the parts that vary, themselves read
// as reasons (a reason may hold another's words).
struct Reason {
    QRegularExpression english;
    QString russian;
};

// The list is built on the first call and kept; russianOf takes the first pattern that matches the
// whole text, so order decides between patterns that could both fit.
const QList<Reason> &reasons()
{
    // anchoredPattern makes a pattern match only the whole message or part, never a piece inside
    // it.
    const auto r = [](const char *english, const char *russian) {
        return Reason{QRegularExpression(QRegularExpression::anchoredPattern(QString::fromUtf8(english))), QString::fromUtf8(russian)};
    };
    static const QList<Reason> list{
        r("No VPN config", "Нет конфигурации VPN"),
        r("Connection failed", "Не удалось подключиться"),
        r("The account changed while connecting\\. Connect again\\.", "Аккаунт сменился во время подключения. Подключитесь снова."),
        r("(\\S+) executable not found", "Не найден исполняемый файл %1"),
        r("Invalid connection link", "Ссылку подключения не удалось прочитать"),
        r("Invalid port", "В ссылке подключения неверный порт"),
        r("Missing host", "В ссылке подключения нет адреса сервера"),
        r("The connection link's transport \"(.*)\" is not supported", "Транспорт «%1» ссылки подключения не поддерживается"),
        r("local port (\\d+) is held by another program(.*)", "Локальный порт %1 занят другой программой%2"),
        r("(\\S+) exited with code (-?\\d+) before it opened port (\\d+)", "%1 завершился с кодом %2, не открыв порт %3"),
        r("(\\S+) exited with code (-?\\d+) right after it opened port (\\d+)",
          "%1 завершился с кодом %2 сразу после того, как открыл порт %3"),
        r("(\\S+) did not open port (\\d+) within (\\d+) ms", "%1 не открыл порт %2 за %3 мс"),
        r("(\\S+) could not be started: (.*)", "Не удалось запустить %1: %2"),
        r("(\\S+) did not finish in time", "%1 не завершился вовремя"),
        r("cannot create the engine folder (.*)", "Не удалось создать папку движка %1"),
        r("cannot write (.+?): (.*)", "Не удалось записать %1: %2"),
        r("VPN engine stopped unexpectedly \\(exit code (-?\\d+)\\)", "VPN-движок неожиданно остановился (код выхода %1)"),
        r("The kill switch could not be set, traffic may not be blocked: (.*)",
          "Не удалось включить kill switch, трафик может быть не заблокирован: %1"),
        r("(\\S+) not set on every desktop \\((.*)\\)", "%1 установлен не на всех рабочих столах (%2)"),
        r("the user's own proxy settings could not all be put back \\((.*)\\)",
          "Ваши собственные настройки прокси восстановлены не полностью (%1)"),
        r("no system proxy to point at the tunnel: neither GNOME's proxy settings \\((.*)\\) nor KDE's configuration tools "
          "\\((.*)\\) are installed",
          "Нет системного прокси, который можно направить в туннель: не установлены ни настройки прокси GNOME (%1), "
          "ни инструменты настройки KDE (%2)"),
        r("GNOME's proxy settings: (.*)", "настройки прокси GNOME: %1"),
        r("KDE's proxy settings: (.*)", "настройки прокси KDE: %1"),
        r("GNOME's proxy settings not restored: (.*)", "настройки прокси GNOME не восстановлены: %1"),
        r("KDE's proxy settings not restored: (.*)", "настройки прокси KDE не восстановлены: %1"),
        r("GNOME's settings did not take the change \\((.*)\\)", "Настройки GNOME не приняли изменение (%1)"),
        r("(.+) read back unchanged", "%1: при проверке без изменений"),
        r("is (.+) writable\\?", "доступен ли %1 для записи?"),
        r("GNOME setting (.+) is locked", "Настройка GNOME %1 заблокирована"),
        r("(.+) did not take the change \\((.+) read back otherwise\\)", "%1 не принял изменение (%2: при проверке иначе)"),
        r("(.+) is locked by another program", "%1 заблокирован другой программой"),
        r("(.+) is locked down", "%1 закрыт для изменений"),
    };
    return list;
}

// `text` split at each "; " outside parentheses: the desktops' refusals are joined so.
QStringList listParts(const QString &text)
{
    // Depth counts open parentheses, so "a (x; y); b" gives "a (x; y)" and "b". After a ")" with
    // no "(" before it, depth stays negative and no later "; " splits. Text with no separator,
    // empty text included, comes back as one part.
    QStringList parts;
    int depth = 0;
    qsizetype from = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == u'(')
            ++depth;
        else if (text[i] == u')')
            --depth;
        else if (depth == 0 && text[i] == u';' && i + 1 < text.size() && text[i + 1] == u' ') {
            parts << text.mid(from, i - from);
            from = i + 2;
        }
    }
    parts << text.mid(from);
    return parts;
}

QString russianOf(const QString &message, int depth = 0)
{
    // Stops nested translation after six levels; deeper text is returned as it stands.
    if (depth > 6)
        return message;
    // Only splits into more than one part recurse; a single part equal to the message would
    // otherwise recurse on itself.
    if (QStringList parts = listParts(message); parts.size() > 1) {
        for (QString &part : parts)
            part = russianOf(part, depth + 1);
        return parts.join(QStringLiteral("; "));
    }
    for (const Reason &reason : reasons()) {
        const QRegularExpressionMatch m = reason.english.match(message);
        if (!m.hasMatch())
            continue;
        // By hand rather than QString::arg: a part may itself hold "%1".
        QString out;
        const QString &t = reason.russian;
        for (qsizetype i = 0; i < t.size(); ++i) {
            // Only one digit is read, so "%1" names capture group 1. A group with no match, or a
            // number the pattern lacks, adds an empty string.
            if (t[i] == u'%' && i + 1 < t.size() && t[i + 1].isDigit()) {
                // Each captured part is translated again. For example, "cannot write f: GNOME's
                // proxy settings: e" becomes "Не удалось записать f: настройки прокси GNOME: e".
                out += russianOf(m.captured(t[i + 1].digitValue()), depth + 1);
                ++i;
            } else {
                out += t[i];
            }
        }
        return out;
    }
    // No pattern fits, so the text is a foreign one and stays as said.
    return message;
}

} // namespace

ConnectionErrorNotice::ConnectionErrorNotice(VpnProvider &vpn, const LangService &lang, SnackBarQueue *queue, QObject *parent)
    : QObject(parent), m_vpn(vpn), m_lang(lang), m_queue(queue)
{
    // An error from before the window is not news.
    if (m_vpn.status() == VpnStatus::error)
        m_told = m_vpn.errorMessage().value_or(QString());
    connect(&m_vpn, &VpnProvider::changed, this, &ConnectionErrorNotice::onChanged);
}

QString ConnectionErrorNotice::shownReason(const QString &errorMessage, bool russian)
{
    if (!russian)
        return errorMessage;
    // English readers get the message untouched; otherwise only the part after the prefix is
    // translated.
    if (errorMessage.startsWith(kTextForm))
        return kTextForm + russianOf(errorMessage.mid(kTextForm.size()));
    return russianOf(errorMessage);
}

void ConnectionErrorNotice::onChanged()
{
    // The provider notifies every second while connected, and more than once per error:
    // each error is told once, a new reason (the kill switch failing after the engine
    // died) again.
    if (m_vpn.status() != VpnStatus::error) {
        // Leaving the error state forgets the last reason, so the same reason is told again on the
        // next error.
        m_told.reset();
        return;
    }
    const QString reason = m_vpn.errorMessage().value_or(QString());
    if (m_told == reason)
        return;
    // Recorded before the filters below, so an empty reason or the limit reason is also not
    // checked again on the next notification.
    m_told = reason;
    // The queue is a QPointer: once the window's snack bars are gone, it is null and nothing is
    // shown.
    if (reason.isEmpty() || reason == QLatin1String("limit_reached") || !m_queue)
        return;
    tell(m_queue, reason, isRussian(m_lang));
}

void ConnectionErrorNotice::tell(SnackBarQueue *queue, const QString &errorMessage, bool russian)
{
    // A static method with no member state, so the caller must pass a non-null queue; onChanged
    // checks this first.
    queue->show(shownReason(errorMessage, russian), SnackKind::error, kDurationMs, QStringLiteral("error_outline"));
}

} // namespace kivo

/*
 * Turns account failures into the sign-in screen's text. isNetworkError first checks for an
 * HttpFailure, then searches the lowercased failure text for any network marker. translate runs
 * that check first, then looks for the table's markers in the text, and otherwise keeps the text
 * after a bracketed prefix, capped in length. The exception_ptr forms rethrow a stored failure to
 * reach the same checks; a failure that is not a std::exception reads as unknown text and does not
 * count as a network failure.
 */
#include "services/account_errors.h"

#include "core/failures.h"

#include <array>

namespace kivo::AccountErrors {

namespace {

// One row of the table: finding either marker in a failure's text selects the row's Russian or
// English message.
struct Translation {
    std::array<const char *, 2> markers;
    const char *russian;
    const char *english;
};

// The second marker of the first row is a fixed text of our own choosing (a capital
// letter, a blank, a given name) that no service error carries.
const Translation kTranslations[] = {
    {{"invalid-email", "Е Алексей"}, "Неверный формат email", "Invalid email format"},
    {{"user-not-found", "user_not_found"}, "Аккаунт не найден", "Account not found"},
    {{"wrong-password", "invalid-credential"}, "Неверный пароль", "Wrong password"},
    {{"email-already-in-use", "email_already_in_use"}, "Email уже зарегистрирован", "Email already registered"},
    {{"too-many-requests", "too_many_requests"}, "Слишком много попыток. Попробуйте позже",
     "Too many attempts. Try again later"},
    {{"invalid-verification-code", "invalid_verification_code"}, "Ошибка верификации. Попробуйте снова",
     "Verification error. Try again"},
};

// Matched against the lowercased failure text, so case does not matter. Broad words such as "host"
// or "errno" make any text containing them a network failure.
const char *const kNetworkMarkers[] = {"socket", "network", "connection", "timeout", "unreachable",
                                       "host", "failed host", "no address", "errno", "connection refused",
                                       "connection reset", "software caused", "internal error", "network_error"};

} // namespace

bool isNetworkError(const std::exception &error)
{
    if (dynamic_cast<const HttpFailure *>(&error))
        return true;
    const QString lower = errorText(error).toLower();
    for (const char *marker : kNetworkMarkers) {
        if (lower.contains(QString::fromUtf8(marker)))
            return true;
    }
    return false;
}

QString translate(const std::exception &error, bool russian)
{
    if (isNetworkError(error)) {
        return russian ? QStringLiteral("Нет подключения к серверу. Включите VPN или проверьте интернет и попробуйте снова.")
                       : QStringLiteral("Cannot connect to server. Enable VPN or check internet and try again.");
    }
    const QString text = errorText(error);
    // Rows are tried in order, and each row's markers in order, so the first row with a marker
    // present wins. Unlike the network check, this match is case-sensitive.
    for (const Translation &t : kTranslations) {
        for (const char *marker : t.markers) {
            if (text.contains(QString::fromUtf8(marker)))
                return QString::fromUtf8(russian ? t.russian : t.english);
        }
    }
    QString result = text;
    // Only the text after the last ']' is kept, so "[auth/x] Bad thing" becomes "Bad thing"; a
    // text without ']' stays whole. Anything longer than 100 characters is then cut to its first
    // 100.
    const qsizetype bracket = text.lastIndexOf(QLatin1Char(']'));
    if (bracket >= 0)
        result = text.mid(bracket + 1).trimmed();
    return result.size() > 100 ? result.left(100) : result;
}

QString textOf(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception &e) {
        return errorText(e);
    } catch (...) {
        return QStringLiteral("Unknown failure");
    }
}

bool isNetworkFailure(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception &e) {
        return isNetworkError(e);
    } catch (...) {
        return false;
    }
}

} // namespace kivo::AccountErrors

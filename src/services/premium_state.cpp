/*
 * Derives premium answers from an optional profile map whose dates may be QDateTime values or
 * timestamp text; a missing profile means no premium and zero referrals.
 */
#include "services/premium_state.h"

#include "backend/firestore_values.h"

namespace kivo {

int PremiumState::referralCount() const
{
    if (!m_profile)
        return 0;
    const QVariant v = m_profile->value(QStringLiteral("referralCount"));
    // An absent or null count is 0; any other value goes through toLongLong and is narrowed to
    // int.
    return v.isValid() && !v.isNull() ? int(v.toLongLong()) : 0;
}

std::optional<QDateTime> PremiumState::until() const
{
    if (!m_profile)
        return std::nullopt;
    const QVariant v = m_profile->value(QStringLiteral("premiumUntil"));
    // A QDateTime is used as stored, and text is parsed and moved to local time. Any other type,
    // including an absent key, gives no end date.
    if (v.typeId() == QMetaType::QDateTime) {
        const QDateTime dt = v.toDateTime();
        return dt.isValid() ? std::optional<QDateTime>(dt) : std::nullopt;
    }
    if (v.typeId() == QMetaType::QString) {
        const QDateTime dt = fs::parseTimestamp(v.toString());
        return dt.isValid() ? std::optional<QDateTime>(dt.toLocalTime()) : std::nullopt;
    }
    return std::nullopt;
}

std::optional<QString> PremiumState::untilFormatted() const
{
    const auto end = until();
    if (!end)
        return std::nullopt;
    const QDate d = end->date();
    // No zero padding: 5 March 2026 gives "5.3.2026".
    return QStringLiteral("%1.%2.%3").arg(d.day()).arg(d.month()).arg(d.year());
}

bool PremiumState::marked() const
{
    const QVariant isPremium = m_profile ? m_profile->value(QStringLiteral("isPremium")) : QVariant();
    // Only a real Bool marks: the text "true" or the number 1 does not.
    return isPremium.typeId() == QMetaType::Bool && isPremium.toBool();
}

bool PremiumState::hasAccess(const QDateTime &now) const
{
    const auto end = until();
    // Marked, an end equal to now still grants access; unmarked, the end must lie strictly ahead.
    // Example: unmarked, no end, 5 referrals grants access; 4 does not.
    if (marked())
        return !(end && *end < now);
    if (end && *end > now)
        return true;
    return referralCount() >= 5;
}

bool PremiumState::lapsed(const QDateTime &now) const
{
    const auto end = until();
    // An unmarked profile with a past end is never lapsed; only a mark can be taken back.
    return marked() && end && *end < now;
}

} // namespace kivo

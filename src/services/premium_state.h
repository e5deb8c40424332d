#pragma once

#include <QDateTime>
#include <QString>
#include <QVariantMap>

#include <optional>

namespace kivo {

// The premium rules, read from a profile (none: no premium, no referrals).
class PremiumState {
public:
    explicit PremiumState(std::optional<QVariantMap> profile) : m_profile(std::move(profile)) {}

    int referralCount() const;
    std::optional<QDateTime> until() const;
    // "5.3.2026"
    std::optional<QString> untilFormatted() const;
    // Marked premium and not past its end date, or an end date still ahead, or five referrals.
    bool hasAccess(const QDateTime &now) const;
    // Marked premium although its end date has passed: the mark is to be taken back.
    bool lapsed(const QDateTime &now) const;

private:
    bool marked() const;

    std::optional<QVariantMap> m_profile;
};

} // namespace kivo

/*
 * Grants the daily traffic bonus. Both canClaim() and claimDailyBonus() read the user's
 * "bonuses/daily" document and compare the local date of its "lastClaim" with today's local date,
 * taken from the injected clock or else the system clock. A claim then sends two writes in one
 * commit: the daily document's claim time is set to the server timestamp, and the user document's
 * "bonusTraffic" is raised by a random 50 to 100 MB, in bytes. m_isBusy keeps claims from
 * overlapping, and changed() is emitted whenever it flips.
 */
#include "services/bonus_service.h"

#include "backend/document_database.h"
#include "backend/firestore_values.h"
#include "core/failures.h"
#include "services/auth_service.h"

#include <QRandomGenerator>

namespace kivo {

namespace {

QStringList dailyPath(const QString &uid)
{
    return {QStringLiteral("users"), uid, QStringLiteral("bonuses"), QStringLiteral("daily")};
}

// The local date of the daily document's "lastClaim"; throws when it has none.
QDate lastClaimDate(const fs::Document &daily)
{
    const auto lastClaim = daily.fields().timestamp(QStringLiteral("lastClaim"));
    if (!lastClaim)
        throw AppException(QStringLiteral("The daily bonus document has no claim time"));
    return lastClaim->toLocalTime().date();
}

} // namespace

BonusService::BonusService(AuthService *auth, DocumentDatabase *database, Clock clock, QObject *parent)
    : QObject(parent), m_auth(auth), m_database(database), m_clock(std::move(clock))
{
}

BonusService::~BonusService() = default;

QDate BonusService::today() const
{
    return (m_clock ? m_clock() : QDateTime::currentDateTime()).toLocalTime().date();
}

int BonusService::drawMegabytes()
{
    // bounded(n) returns 0 to n-1. With 50 and 100, n is 51, so the draw is 50 plus 0..50, which
    // is 50 to 100 MB inclusive.
    return kMinMegabytes + int(QRandomGenerator::system()->bounded(quint32(kMaxMegabytes - kMinMegabytes + 1)));
}

QCoro::Task<bool> BonusService::canClaim()
{
    const auto uid = m_auth->uid();
    if (!uid)
        co_return false;
    try {
        const auto daily = co_await m_database->get(dailyPath(*uid));
        if (!daily)
            co_return true;
        // A daily document without "lastClaim" makes lastClaimDate throw; the catch below turns
        // that into false.
        co_return lastClaimDate(*daily) != today();
    } catch (const std::exception &) {
        co_return false;
    }
}

QCoro::Task<std::optional<int>> BonusService::claimDailyBonus()
{
    const auto uid = m_auth->uid();
    // A second call while a claim runs returns nothing at once instead of waiting for the first.
    if (!uid || m_isBusy)
        co_return std::nullopt;
    m_isBusy = true;
    Q_EMIT changed();
    // The failure is held here so that m_isBusy is reset and changed() is emitted on every path
    // before it is rethrown.
    std::exception_ptr failure;
    int megabytes = 0;
    try {
        const QDate day = today();
        const auto daily = co_await m_database->get(dailyPath(*uid));
        if (daily && lastClaimDate(*daily) == day)
            throw AppException(QStringLiteral("Already claimed today"));
        // For example, a draw of 73 adds 73 × 1048576 = 76546048 bytes to "bonusTraffic".
        megabytes = drawMegabytes();
        // Built outside the co_await: GCC 12 rejects string literals in its temporaries.
        const QList<DocumentWrite> writes{
            DocumentWrite::set(dailyPath(*uid)).serverTimestamp(QStringLiteral("lastClaim")),
            DocumentWrite::update({QStringLiteral("users"), *uid})
                .increment(QStringLiteral("bonusTraffic"), megabytes * kBytesPerMegabyte)};
        co_await m_database->commit(writes);
    } catch (...) {
        failure = std::current_exception();
    }
    m_isBusy = false;
    Q_EMIT changed();
    if (failure)
        std::rethrow_exception(failure);
    co_return megabytes;
}

} // namespace kivo

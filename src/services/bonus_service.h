#pragma once

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QObject>

#include <functional>
#include <optional>

namespace kivo {

class AuthService;
class DocumentDatabase;

// The daily traffic bonus: once per calendar day (local time) a signed-in user gets 50 to
// 100 MB added to "bonusTraffic" of their user document; "bonuses/daily" keeps the
// server time of the last claim.
class BonusService : public QObject {
    Q_OBJECT
public:
    // The current time; "today" is its date in local time.
    using Clock = std::function<QDateTime()>;

    static constexpr int kMinMegabytes = 50;
    static constexpr int kMaxMegabytes = 100;
    static constexpr qint64 kBytesPerMegabyte = 1048576;

    BonusService(AuthService *auth, DocumentDatabase *database, Clock clock = {}, QObject *parent = nullptr);
    ~BonusService() override;

    bool isBusy() const { return m_isBusy; }

    // Whether a claim is possible now; false when it cannot tell. Never fails.
    QCoro::Task<bool> canClaim();
    // The megabytes granted; nothing when nobody is signed in or a claim already runs.
    // Fails with AppException "Already claimed today", or with the database's failure.
    QCoro::Task<std::optional<int>> claimDailyBonus();

Q_SIGNALS:
    void changed();

private:
    QDate today() const;
    static int drawMegabytes();

    AuthService *m_auth;
    DocumentDatabase *m_database;
    Clock m_clock;
    bool m_isBusy = false;
};

} // namespace kivo

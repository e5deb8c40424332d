#pragma once

#include "backend/signed_in_client.h"
#include "services/premium_state.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

namespace kivo {

class DeviceInfo;
class DocumentDatabase;
class HttpClient;
class IdTokenSource;
struct AccountIdentity;

// The user's profile document "users/{uid}" over the database's REST interface: read,
// created where there is none, its premium mark put right. The profile belongs to one
// user, the account's current one: ending it drops the profile and makes every answer
// still on its way stale. Owned by the account service, whose identity and tokens it uses.
class ProfileService : public QObject {
    Q_OBJECT
public:
    // Ends the account (the stored session refused and not refreshed).
    using SignOut = std::function<QCoro::Task<>()>;
    using Clock = std::function<QDateTime()>;

    ProfileService(DocumentDatabase *database, const DeviceInfo *device, const AccountIdentity *identity,
                   IdTokenSource *tokens, SignOut signOut, Clock now, QObject *parent = nullptr);
    ~ProfileService() override;

    // See AuthService::profile().
    const std::optional<QVariantMap> &profile() const { return m_profile; }
    PremiumState premium() const { return PremiumState(m_profile); }

    // Reads the profile of the current user (creating it when there is none) and puts its
    // premium mark right. True when that ran to its end for the user it began with; false
    // when there is no user or the profile was ended meanwhile (whose failure, too, is
    // nobody's now). Fails with AuthService::kNetworkError or kSyncFailed, among others.
    QCoro::Task<bool> sync();
    void end();
    // After anything that may change the account's uid: another user (or none) ends the profile.
    void followUser();

private:
    enum class CreateOutcome { Done, AlreadyExists };

    QCoro::Task<> syncProfileRest();
    QCoro::Task<> readProfileOnce(QString uid);
    QCoro::Task<CreateOutcome> createNewProfileRest(QString uid);
    QCoro::Task<> checkAndFixPremium();
    QCoro::Task<> updateProfileField();
    void applyDocument(const QJsonObject &fields);

    DocumentDatabase *m_database;
    const DeviceInfo *m_device;
    const AccountIdentity *m_identity;
    IdTokenSource *m_tokens;
    SignOut m_signOut;
    Clock m_now;
    SignedInClient m_requests; // the profile document's, as the signed-in user

    std::optional<QVariantMap> m_profile;
    std::optional<QString> m_owner; // the uid the profile belongs to
    quint64 m_epoch = 0;            // moves on whenever the profile is ended
};

} // namespace kivo

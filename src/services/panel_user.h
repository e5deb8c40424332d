#pragma once

#include "backend/id_token_provider.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <optional>

namespace kivo {

class AccountsClient;
class SettingsStore;

// Whose panel state the service holds: the signed-in user (from the accounts client, else
// the stored manual session), the name of that user on the panels, and the epoch that
// moves whenever another user than before is seen. The state bound to a user (the name
// here, the stored link, what the holder keeps of the account) is dropped when another
// user takes over.
class PanelUser : public QObject, public IdTokenProvider {
    Q_OBJECT
public:
    // Settings keys.
    static constexpr const char *kUsernameKey = "mz_username";
    static constexpr const char *kLinkKey = "mz_vless_link";
    static constexpr const char *kManualSessionKey = "mz_manual_session";

    PanelUser(SettingsStore *store, AccountsClient *accounts, QObject *parent = nullptr);

    QCoro::Task<std::optional<QString>> userId();
    // The user's ID token (from the accounts client, else the stored manual session), for
    // the premium check's signed-in read; never renewed by force.
    QCoro::Task<std::optional<QString>> getSafeIdTokenForService(bool forceRefresh = false) override;
    // The user's name on the panels: made from the uid, else the stored (or a new random)
    // one. Adopts the user it reads first.
    QCoro::Task<QString> name();

    // The account service's word on the user, known at once, so that a run still going
    // can tell that its user is gone; adoptReported() takes it over once no run goes.
    void report(const std::optional<QString> &uid);
    QCoro::Task<> adoptReported(std::optional<QString> uid);
    // Whether `uid`, read at the start of a run, is the user still; when not, the epoch
    // moves.
    QCoro::Task<bool> stillCurrent(std::optional<QString> uid);

    quint64 epoch() const { return m_epoch; }

Q_SIGNALS:
    // Another user than before: what the holder keeps of the previous user is stale.
    void switched();
    // After switched(), once the previous user's stored link is gone.
    void linkDropped();

private:
    QCoro::Task<std::optional<QString>> manualSessionMember(QString name);
    // `reported`: the account service says so; otherwise a run read it, and no user
    // there may only mean the account is not restored yet.
    QCoro::Task<> adopt(std::optional<QString> uid, bool reported);

    SettingsStore *m_store;
    AccountsClient *m_accounts;
    std::optional<QString> m_cachedName;
    // Whose user-bound state we hold; unset until first known.
    std::optional<std::optional<QString>> m_stateOwner;
    // The latest user the account service reported, until it is adopted.
    std::optional<std::optional<QString>> m_reportedUser;
    quint64 m_epoch = 0;
};

} // namespace kivo

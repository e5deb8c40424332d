#pragma once

#include "core/async.h"
#include "core/app_config.h"
#include "models/models.h"
#include "services/admin_tokens.h"
#include "services/panel_user.h"
#include "services/server_loads.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QString>

#include <optional>

namespace kivo {

class AccountsClient;
class AppDio;
class DocumentDatabase;
class PanelSync;
class PremiumCheck;
class SettingsStore;
struct PanelTerms;

// The proxy panels: the user's account on every configured panel (Marzban panels over
// their REST API with an admin token from the backend, Remnawave panels through the
// backend), the chosen link and link index, and the panels' loads. One instance, owned
// by the service tree.
//
// A facade over small classes, each with one job: PanelClients (the panel clients and
// their trust), AdminTokens, PanelUser (whose state this is), PremiumCheck, PanelSync
// (one panel's account) and ServerLoads.
class MarzbanService : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kDefaultFreeLimit = 10737418240; // 10 GiB

    // Settings keys.
    static constexpr const char *kTokenKeyPrefix = AdminTokens::kKeyPrefix;
    static constexpr const char *kUsernameKey = PanelUser::kUsernameKey;
    static constexpr const char *kLinkKey = PanelUser::kLinkKey;
    static constexpr const char *kLinkIndexKey = "mz_server_ip_index";
    static constexpr const char *kManualSessionKey = PanelUser::kManualSessionKey;

    // `accounts` is the signed-in user (its uid and ID token) and `database` reads the
    // user document as that user; either may be null (no signed-in user).
    MarzbanService(const AppConfig &config, SettingsStore *store, AppDio *dio, AccountsClient *accounts = nullptr,
                   DocumentDatabase *database = nullptr, QObject *parent = nullptr);
    ~MarzbanService() override;

    // Creates or updates the user on every panel with the right traffic limit and
    // collects the links. Runs one after another: a second call waits for the first.
    // Fails only when the settings store or a stored session cannot be read.
    QCoro::Task<MarzbanUser> syncUser(bool hasPremium, std::optional<qint64> freeLimitOverride = std::nullopt);

    void updateServers(const QList<MarzbanServerConfig> &servers);
    const QList<MarzbanServerConfig> &servers() const { return m_servers; }

    // Opens the panels' connections ahead of a synchronisation (the home screen shows the
    // power button), and the premium check's (a user signed in); nothing is sent.
    void warmUpPanels();
    void warmUpBackend();

    // Forgets every admin token, cached and stored.
    QCoro::Task<> invalidateToken();

    QCoro::Task<std::optional<QString>> cachedLink();
    // A link longer than kMaxStoredLinkLength is not stored (and the line says so).
    QCoro::Task<> saveLink(QString link);
    static constexpr qsizetype kMaxStoredLinkLength = 8192;
    QCoro::Task<> setLinkIndex(int index);
    int currentLinkIndex() const { return m_currentLinkIndex; }

    // One "getMarzbanServerLoad" call per panel, one after another; a failed call gives -1.
    QCoro::Task<> fetchServerLoads();
    // The panel's load in percent, -1 when none is known.
    int getServerLoad(int index) const { return m_loads->load(index); }

    const std::optional<MarzbanUser> &lastUser() const { return m_lastUser; }

    // The signed-in user changed (nothing: signed out). A different user than before
    // drops the panel user name, lastUser and the stored link, which belong to the
    // previous user, and emits userChanged(). Called once the account service knows its
    // user, and on every change of it; it waits for a synchronisation that is running,
    // whose result is then dropped when it was the previous user's.
    QCoro::Task<> onUserChanged(std::optional<QString> uid);
    // Moves on the moment another user than before is seen: reported by the account
    // service (before onUserChanged has waited for a running synchronisation) or found
    // by a run. Work that spans waits compares it to tell that what it holds may be the
    // previous user's.
    quint64 userEpoch() const { return m_user->epoch(); }

Q_SIGNALS:
    void changed();
    // Another user than before: what callers keep of the previous user's account is stale.
    void userChanged();

private:
    QCoro::Task<> init();
    QCoro::Task<> restoreLinkIndex();
    QCoro::Task<MarzbanUser> runSync(bool hasPremium, std::optional<qint64> freeLimitOverride);
    // The premium verdict of a run and the limit it gives, for its panels' turns.
    QCoro::Task<PanelTerms> premiumTerms(bool hasPremium, std::optional<QString> uid, qint64 freeLimit);

    AppConfig m_config;
    SettingsStore *m_store;
    QList<MarzbanServerConfig> m_servers;
    int m_currentLinkIndex = 0;
    std::optional<MarzbanUser> m_lastUser;
    // The classes that do the work, children of this.
    AdminTokens *m_tokens;
    PanelUser *m_user;
    PremiumCheck *m_premium;
    PanelSync *m_sync;
    ServerLoads *m_loads;
    SerialGate m_syncGate;
};

} // namespace kivo

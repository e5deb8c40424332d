#pragma once

#include "backend/http_client.h"
#include "core/async.h"
#include "core/app_config.h"
#include "models/models.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>

#include <map>
#include <memory>
#include <optional>

namespace kivo {

class AccountsClient;
class AppDio;
class DocumentDatabase;
class SettingsStore;

// The proxy panels: the user's account on every configured panel (Marzban panels over
// their REST API with an admin token from the backend, Remnawave panels through the
// backend), the chosen link and link index, and the panels' loads. One instance, owned
// by the service tree.
//
// The panel client never uses a proxy (the system proxy may point at our own engine)
// and always checks certificates: the system CAs, plus AppConfig::panelCaFile for
// every panel, plus the CA file of a panel's AppConfig::panelTrust entry; a pin there
// must match the key of a certificate in the panel's chain.
class MarzbanService : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kDefaultFreeLimit = 10737418240; // 10 GiB

    // Settings keys.
    static constexpr const char *kTokenKeyPrefix = "mz_token_";
    static constexpr const char *kUsernameKey = "mz_username";
    static constexpr const char *kLinkKey = "mz_vless_link";
    static constexpr const char *kLinkIndexKey = "mz_server_ip_index";
    static constexpr const char *kManualSessionKey = "mz_manual_session";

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
    int getServerLoad(int index) const { return m_serverLoads.value(index, -1); }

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
    quint64 userEpoch() const { return m_userEpoch; }

Q_SIGNALS:
    void changed();
    // Another user than before: what callers keep of the previous user's account is stale.
    void userChanged();

private:
    struct PanelAnswer {
        HttpResponse response;
        QString token; // the admin token that read the account
    };
    struct Totals {
        QStringList links;
        QList<int> linkPanels; // the panel of each link
        qint64 usedTraffic = 0;
        QString status = QStringLiteral("active");
    };
    enum class Premium { Yes, No, Unknown };

    QCoro::Task<> init();
    QCoro::Task<> restoreLinkIndex();
    QCoro::Task<MarzbanUser> runSync(bool hasPremium, std::optional<qint64> freeLimitOverride);
    QCoro::Task<std::optional<QString>> userId();
    QCoro::Task<std::optional<QString>> manualSessionMember(QString name);
    QCoro::Task<std::optional<QString>> getIdToken();
    QCoro::Task<QString> username();
    // `reported`: the account service says so; otherwise a run read it, and no user
    // there may only mean the account is not restored yet.
    QCoro::Task<> adoptUser(std::optional<QString> uid, bool reported);
    QCoro::Task<Premium> checkPremium(QString uid, std::optional<QString> idToken);
    QCoro::Task<QString> adminToken(int index);
    QCoro::Task<QString> refreshToken(int index);
    // One read of the account; a failure of the panel client is handed back in `failure`.
    QCoro::Task<std::optional<PanelAnswer>> getAccount(MarzbanServerConfig panel, QString name, QString token,
                                                       std::optional<HttpFailure> *failure);
    QCoro::Task<std::optional<PanelAnswer>> attemptSync(MarzbanServerConfig panel, int index, QString name,
                                                        QByteArray creationBody, QString token, bool isRetry);
    QCoro::Task<> syncMarzbanPanel(MarzbanServerConfig panel, int index, QString name, Premium premium,
                                   std::optional<qint64> limit, Totals *totals);
    QCoro::Task<QJsonObject> syncRemnawaveUser(int index, qint64 limit, QString name);

    QList<QPair<QByteArray, QByteArray>> auth(const QString &token) const;
    HttpClient &panelClient(const QUrl &url);
    QString panelName(int index) const;

    AppConfig m_config;
    SettingsStore *m_store;
    AppDio *m_dio;
    AccountsClient *m_accounts;
    DocumentDatabase *m_database;

    QList<MarzbanServerConfig> m_servers;
    QMap<int, QString> m_tokenCache;
    int m_currentLinkIndex = 0;
    std::optional<MarzbanUser> m_lastUser;
    std::optional<QString> m_cachedUsername;
    // Whose user-bound state (name, lastUser, link) we hold; unset until first known.
    std::optional<std::optional<QString>> m_stateOwner;
    // The latest user the account service reported, until it is adopted.
    std::optional<std::optional<QString>> m_reportedUser;
    quint64 m_userEpoch = 0;
    QMap<int, int> m_serverLoads;
    std::map<QString, std::unique_ptr<HttpClient>> m_panelClients; // by host
    std::unique_ptr<HttpClient> m_backendClient; // the premium check's, made on first use
    SerialGate m_syncGate;
};

} // namespace kivo

/*
 * Builds the app's services on demand from one configuration and one platform bundle. Each
 * accessor creates its service on the first call, creating what it depends on first, and returns
 * the same instance afterwards. ServicePlatform gathers the computer-facing parts under the
 * resolved data directory: settings store, command runner, system proxy, engine options and sweep,
 * and device info. The panel service follows the signed-in user through AuthService::changed.
 */
#include "app/service_tree.h"

#include "backend/accounts_client.h"
#include "backend/document_database.h"
#include "backend/id_token_provider.h"
#include "core/async.h"
#include "core/failures.h"
#include "platform/command_runner.h"
#include "platform/device_info.h"
#include "platform/encrypted_file_store.h"
#include "platform/engine_sweep.h"
#include "platform/system_proxy.h"
#include "services/app_dio.h"
#include "services/auth_service.h"
#include "services/bonus_service.h"
#include "services/chat_service.h"
#include "services/device_service.h"
#include "services/lang_service.h"
#include "services/marzban_service.h"
#include "services/payment_service.h"
#include "services/remote_config_service.h"
#include "services/update_service.h"
#include "services/vpn_provider.h"

namespace kivo {

// The backend's calls need the account's ID token, and the account service needs the
// remote configuration, which needs the backend: the tokens are looked up per call.
class ServiceTree::TreeIdTokens : public IdTokenProvider {
public:
    // The tree owns this object through m_tokens, so the pointer is held no longer than the tree
    // exists.
    explicit TreeIdTokens(ServiceTree *tree) : m_tree(tree) {}
    QCoro::Task<std::optional<QString>> getSafeIdTokenForService(bool forceRefresh) override
    {
        // The first token request creates the account service if nothing has asked for it yet.
        return m_tree->authService().getSafeIdTokenForService(forceRefresh);
    }

private:
    ServiceTree *m_tree;
};

ServicePlatform::ServicePlatform() = default;
ServicePlatform::~ServicePlatform() = default;
ServicePlatform::ServicePlatform(ServicePlatform &&) noexcept = default;
ServicePlatform &ServicePlatform::operator=(ServicePlatform &&) noexcept = default;

// Uses a real process runner; forDataDir accepts any runner.
ServicePlatform ServicePlatform::forThisComputer(const AppConfig &config)
{
    return forDataDir(config, std::make_unique<ProcessCommandRunner>());
}

ServicePlatform ServicePlatform::forDataDir(const AppConfig &config, std::unique_ptr<CommandRunner> runner)
{
    // For a data directory D, the engine works in D/xray, and the store and proxy are rooted at D.
    const QString dataDir = config.resolvedDataDir();
    ServicePlatform p;
    p.store = createSettingsStore(dataDir);
    p.runner = std::move(runner);
    // The proxy and the sweep are given the runner, so the runner must already be in place.
    p.proxy = createSystemProxy(*p.runner, dataDir);
    p.engine = EngineServiceOptions::fromConfig(config);
    // Replaces any work directory taken from the configuration, before the sweep is created with
    // it.
    p.engine.workDir = dataDir + QStringLiteral("/xray");
    p.sweep = createEngineSweep(*p.runner, p.engine.workDir);
    p.device = createDeviceInfo();
    return p;
}

// Only stores the configuration and the platform; no service exists until it is asked for.
ServiceTree::ServiceTree(AppConfig config, ServicePlatform platform, QObject *parent)
    : QObject(parent), m_config(std::move(config)), m_platform(std::move(platform)),
      m_tokens(std::make_unique<TreeIdTokens>(this))
{
}

ServiceTree::~ServiceTree()
{
    // The provider first: its engine service must end the engine while the proxy and
    // sweep it uses still exist.
    m_vpn.reset();
}

// With both fields empty the error reads "the backend is not configured (api_key, project_id)";
// when both are present, the accounts client and the database are created ahead of first use.
void ServiceTree::startBackend()
{
    QStringList missing;
    if (m_config.apiKey.isEmpty())
        missing << QStringLiteral("api_key");
    if (m_config.projectId.isEmpty())
        missing << QStringLiteral("project_id");
    if (!missing.isEmpty())
        throw AppException(QStringLiteral("the backend is not configured (%1)").arg(missing.join(QStringLiteral(", "))));
    accounts();
    database();
}

AccountsClient &ServiceTree::accounts()
{
    if (!m_accounts)
        m_accounts = std::make_unique<AccountsClient>(m_config, m_platform.store.get());
    return *m_accounts;
}

DocumentDatabase &ServiceTree::database()
{
    if (!m_database)
        m_database = std::make_unique<DocumentDatabase>(m_config, &accounts());
    return *m_database;
}

AppDio &ServiceTree::appDio()
{
    if (!m_dio)
        m_dio = std::make_unique<AppDio>(m_config, m_tokens.get());
    return *m_dio;
}

LangService &ServiceTree::langService()
{
    if (!m_lang)
        m_lang = std::make_unique<LangService>(m_platform.store.get());
    return *m_lang;
}

AuthService &ServiceTree::authService()
{
    // Creates its dependencies first: accounts, then database, then remote configuration, which in
    // turn creates the app client.
    if (!m_auth) {
        AccountsClient *accountsClient = &accounts();
        DocumentDatabase *db = &database();
        RemoteConfigService *remote = &remoteConfigService();
        m_auth = std::make_unique<AuthService>(m_config, accountsClient, db, m_platform.store.get(), remote,
                                               m_platform.device.get());
        // Each change of the account calls followUser.
        connect(m_auth.get(), &AuthService::changed, this, &ServiceTree::followUser);
    }
    return *m_auth;
}

void ServiceTree::followUser()
{
    // Before the account is read back at start-up its user is not "nobody" but not yet
    // known; taken as a user, the restored one would look like a change.
    if (!m_auth || !m_marzban || !m_auth->userKnown())
        return;
    const std::optional<QString> uid = m_auth->uid();
    // Repeated signals for the same user are dropped. The first known user gets through once, even
    // when signed out: with uid empty and m_userKnown false, onUserChanged runs with no user, and
    // a later change that is still empty is dropped.
    if (m_userKnown && uid == m_lastUid)
        return;
    m_userKnown = true;
    m_lastUid = uid;
    MarzbanService *marzban = m_marzban.get();
    // Signed in: the premium check's connection is opened before the first connect.
    if (uid)
        marzban->warmUpBackend();
    // Starts onUserChanged as a task tied to the panel service, with this text for a failure.
    spawn(marzban, [marzban, uid] { return marzban->onUserChanged(uid); },
          QStringLiteral("MarzbanService: user change failed"));
}

MarzbanService &ServiceTree::marzbanService()
{
    if (!m_marzban) {
        RemoteConfigService *remote = &remoteConfigService();
        m_marzban = std::make_unique<MarzbanService>(m_config, m_platform.store.get(), &appDio(), &accounts(), &database());
        MarzbanService *marzban = m_marzban.get();
        // Later server lists reach the panel service through the signal, and a list already held
        // is passed to it at once.
        connect(remote, &RemoteConfigService::serversUpdated, marzban, &MarzbanService::updateServers);
        if (!remote->servers().isEmpty())
            marzban->updateServers(remote->servers());
        // Panel state belongs to one user: the panel service follows the account.
        authService();
        followUser();
    }
    return *m_marzban;
}

RemoteConfigService &ServiceTree::remoteConfigService()
{
    if (!m_remoteConfig)
        m_remoteConfig = std::make_unique<RemoteConfigService>(&appDio());
    return *m_remoteConfig;
}

BonusService &ServiceTree::bonusService()
{
    if (!m_bonus)
        m_bonus = std::make_unique<BonusService>(&authService(), &database());
    return *m_bonus;
}

ChatService &ServiceTree::chatService()
{
    if (!m_chat)
        m_chat = std::make_unique<ChatService>(m_config, &authService());
    return *m_chat;
}

DeviceService &ServiceTree::deviceService()
{
    if (!m_device)
        m_device = std::make_unique<DeviceService>(m_config, &authService(), &appDio(), m_platform.device.get());
    return *m_device;
}

VpnProvider &ServiceTree::vpnProvider()
{
    if (!m_vpn) {
        MarzbanService *marzban = &marzbanService();
        RemoteConfigService *remote = &remoteConfigService();
        // The provider takes ownership of the engine service, which uses the platform's proxy and
        // sweep; that is why the destructor resets the provider first.
        auto engine = std::make_unique<VpnWindowsService>(m_platform.engine, m_platform.proxy.get(), m_platform.sweep.get());
        m_vpn = std::make_unique<VpnProvider>(VpnProvider::Options::fromConfig(m_config), marzban, remote,
                                              m_platform.store.get(), std::move(engine));
    }
    return *m_vpn;
}

ScreenServices ServiceTree::screenServices()
{
    // Building this value creates every service. The two URLs and the resolvers are filled in
    // after construction.
    ScreenServices s{langService(), authService(), marzbanService(), remoteConfigService(), bonusService(),
                     chatService(), deviceService(), vpnProvider(), updateService(), paymentService(), nullptr, {}};
    s.paymentPrivacyUrl = m_config.paymentPrivacyUrl;
    s.paymentTermsUrl = m_config.paymentTermsUrl;
    s.resolvers = ScreenServices::Resolvers::fromConfig(m_config);
    return s;
}

UpdateService &ServiceTree::updateService()
{
    if (!m_update)
        m_update = std::make_unique<UpdateService>();
    return *m_update;
}

PaymentService &ServiceTree::paymentService()
{
    // The payment service is built from the app client's callFunctionValue().
    if (!m_payment)
        m_payment = std::make_unique<PaymentService>(appDio().callFunctionValue());
    return *m_payment;
}

} // namespace kivo

#pragma once

#include "core/app_config.h"
#include "screens/screen_services.h"
#include "services/vpn_windows_service.h"

#include <QObject>

#include <memory>
#include <optional>

namespace kivo {

class AccountsClient;
class AppDio;
class AuthService;
class BonusService;
class ChatService;
class CommandRunner;
class DeviceInfo;
class DeviceService;
class DocumentDatabase;
class EngineSweep;
class LangService;
class MarzbanService;
class PaymentService;
class RemoteConfigService;
class SettingsStore;
class SystemProxy;
class UpdateService;
class VpnProvider;

// What the services get from the operating system. The program takes this computer's;
// tests and the demo hand in their own (a private desktop, a temporary data folder).
struct ServicePlatform {
    std::unique_ptr<SettingsStore> store;
    std::unique_ptr<CommandRunner> runner;
    std::unique_ptr<SystemProxy> proxy;
    std::unique_ptr<EngineSweep> sweep;
    std::unique_ptr<DeviceInfo> device;
    EngineServiceOptions engine;

    ServicePlatform();
    ~ServicePlatform();
    ServicePlatform(ServicePlatform &&) noexcept;
    ServicePlatform &operator=(ServicePlatform &&) noexcept;

    // The encrypted store in the data folder, the desktop's proxy, the engines' working
    // folder "xray" in the data folder; the system tools run through `runner`.
    static ServicePlatform forDataDir(const AppConfig &config, std::unique_ptr<CommandRunner> runner);
    // The same for this computer's tools in the user's own environment.
    static ServicePlatform forThisComputer(const AppConfig &config);
};

// The app's shared services, one instance each, owned here instead of process-wide
// statics. A service is made the first time it is looked up, with what it needs (which
// may make other services first), and lives until the tree goes.
class ServiceTree : public QObject {
    Q_OBJECT
public:
    ServiceTree(AppConfig config, ServicePlatform platform, QObject *parent = nullptr);
    ~ServiceTree() override;

    const AppConfig &config() const { return m_config; }
    SettingsStore &settingsStore() { return *m_platform.store; }

    // The backend's clients.
    AccountsClient &accounts();
    DocumentDatabase &database();
    AppDio &appDio();
    // Fails with AppException when the backend's project settings are missing, so that
    // an unconfigured app shows its backend-error page.
    void startBackend();

    // The ten services.
    LangService &langService();
    AuthService &authService();
    MarzbanService &marzbanService();
    RemoteConfigService &remoteConfigService();
    BonusService &bonusService();
    ChatService &chatService();
    DeviceService &deviceService();
    VpnProvider &vpnProvider();
    UpdateService &updateService();
    PaymentService &paymentService();

    // The services as the screens reach them, with the operator's payment documents and the
    // configured resolvers; no desktop integration and no exit path (the caller adds those
    // where it has them).
    ScreenServices screenServices();

    // Whether the backend started and the remote configuration loaded; fixed once set.
    bool configLoaded() const { return m_configLoaded; }
    void setConfigLoaded(bool loaded) { m_configLoaded = loaded; }

private:
    class TreeIdTokens;

    void followUser();

    AppConfig m_config;
    ServicePlatform m_platform;
    bool m_configLoaded = false;
    std::optional<QString> m_lastUid;
    bool m_userKnown = false;

    // Declared in dependency order: the members are destroyed in reverse.
    std::unique_ptr<TreeIdTokens> m_tokens;
    std::unique_ptr<AccountsClient> m_accounts;
    std::unique_ptr<DocumentDatabase> m_database;
    std::unique_ptr<AppDio> m_dio;
    std::unique_ptr<RemoteConfigService> m_remoteConfig;
    std::unique_ptr<LangService> m_lang;
    std::unique_ptr<AuthService> m_auth;
    std::unique_ptr<MarzbanService> m_marzban;
    std::unique_ptr<BonusService> m_bonus;
    std::unique_ptr<ChatService> m_chat;
    std::unique_ptr<DeviceService> m_device;
    std::unique_ptr<VpnProvider> m_vpn;
    std::unique_ptr<UpdateService> m_update;
    std::unique_ptr<PaymentService> m_payment;
};

} // namespace kivo

#pragma once

#include "models/models.h"
#include "services/connection_meters.h"
#include "services/connection_settings.h"
#include "services/link_location.h"
#include "services/singbox_android_service.h"

#include <QCoro/QCoroTask>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>
#include <optional>

class QTimer;

namespace kivo {

struct AppConfig;
class MarzbanService;
class RemoteConfigService;
class SettingsStore;
class VpnWindowsService;

// The app's model of the VPN connection: the state machine that the power button, the
// tray and the hot key drive, the panel account and the link in use, the meters while
// connected, the user's advanced settings and the bypass-domain list. It asks the panel
// service for the account and links and the engine service to run the engine. The
// settings are ConnectionSettings' job and the meters ConnectionMeters'.
class VpnProvider : public QObject {
    Q_OBJECT
public:
    // Settings keys.
    static constexpr const char *kKillSwitchKey = ConnectionSettings::kKillSwitchKey;
    static constexpr const char *kAutoConnectKey = ConnectionSettings::kAutoConnectKey;
    static constexpr const char *kWifiProtectionKey = ConnectionSettings::kWifiProtectionKey;
    static constexpr const char *kDnsServerKey = ConnectionSettings::kDnsServerKey;
    static constexpr const char *kDarkModeKey = ConnectionSettings::kDarkModeKey;
    static constexpr const char *kBypassDomainsKey = ConnectionSettings::kBypassDomainsKey;

    static constexpr qint64 kBytesPerGb = 1073741824;

    struct Options {
        // The default DNS choice.
        QString defaultDnsServer = QStringLiteral("1.1.1.1");
        // The ping's two targets, both reached through the engine's HTTP inbound.
        QString pingTraceUrl = QStringLiteral("https://1.1.1.1/cdn-cgi/trace");
        QString pingFallbackUrl = QStringLiteral("http://cp.cloudflare.com/");
        std::chrono::milliseconds pingConnectTimeout{5000};
        std::chrono::milliseconds trafficPeriod{1000};
        std::chrono::milliseconds pingPeriod{10000};
        std::chrono::milliseconds refreshPeriod{90000};
        std::chrono::milliseconds autoConnectDelay{1000};
        std::chrono::milliseconds retryDelay{1000};

        static Options fromConfig(const AppConfig &config);
    };

    // `marzban`, `remoteConfig` and `store` are not owned and must outlive the provider;
    // `remoteConfig` may be null (default limits). Starts the initialisation at once.
    VpnProvider(Options options, MarzbanService *marzban, RemoteConfigService *remoteConfig, SettingsStore *store,
                std::unique_ptr<VpnWindowsService> windowsService, QObject *parent = nullptr);
    ~VpnProvider() override;

    VpnStatus status() const { return m_status; }
    const std::optional<MarzbanUser> &panelUser() const { return m_panelUser; }
    const VpnStats &stats() const { return m_meters->stats(); }
    const std::optional<QString> &errorMessage() const { return m_errorMessage; }
    const QString &locationName() const { return m_locationName; }
    const std::optional<QString> &currentLink() const { return m_currentLink; }
    bool killSwitch() const { return m_settings->killSwitch(); }
    bool autoConnect() const { return m_settings->autoConnect(); }
    bool wifiProtection() const { return m_settings->wifiProtection(); }
    const QString &dnsServer() const { return m_settings->dnsServer(); }
    bool isDarkMode() const { return m_settings->isDarkMode(); }
    bool hasPremium() const { return m_hasPremium; }
    bool isBusy() const { return m_isBusy; }
    const QStringList &bypassDomains() const { return m_settings->bypassDomains(); }
    VpnWindowsService &windowsService() const { return *m_windowsService; }
    // The traffic and ping timers run.
    bool metersRunning() const { return m_meters->running(); }

    bool isLimitExceeded() const;
    qint64 freeLimit() const;

    // Disconnects when connected, otherwise connects; ignored while a step runs.
    QCoro::Task<> toggle(bool hasPremium = false);
    // Re-synchronises the panel account (fresh admin tokens unless connected).
    QCoro::Task<> refreshConfig(std::optional<bool> hasPremium = std::nullopt, bool silent = false);
    // Selects link `index` of the panel account; disconnects first and stays disconnected.
    QCoro::Task<> changeServer(int index);
    // The program's way out (the tray's exit, the pages' exit buttons, signals, the end
    // of the session): a connect under way is given up, none of its proxy writes landing
    // afterwards, and its engine ends; a disconnect under way is let finish; then the
    // connection ends as the toggle ends it, the kill switch respected. Toggles are
    // refused from the first call on. Never fails; a second call waits for the first.
    QCoro::Task<> shutDown();
    bool isShuttingDown() const { return m_closing; }

    // Each sets its field, writes its key and then notifies; a failed write reaches the
    // caller before the notification.
    QCoro::Task<> setKillSwitch(bool on) { return m_settings->setKillSwitch(on); }
    QCoro::Task<> setAutoConnect(bool on) { return m_settings->setAutoConnect(on); }
    QCoro::Task<> setWifiProtection(bool on) { return m_settings->setWifiProtection(on); }
    QCoro::Task<> setTheme(bool dark) { return m_settings->setTheme(dark); }
    QCoro::Task<> setDnsServer(QString server) { return m_settings->setDnsServer(std::move(server)); }

    // A web address or host name; only the host part is kept, in lower case. An entry
    // holding a separator ("," or ";") or a blank fails with AppException(kBypassEntryRefused).
    QCoro::Task<> addBypassDomain(QString text) { return m_settings->addBypassDomain(std::move(text)); }
    static const QString kBypassEntryRefused;
    QCoro::Task<> removeBypassDomain(QString text) { return m_settings->removeBypassDomain(std::move(text)); }

    // Timers stopped, listeners released; the engine and the proxy stay as they are.
    void dispose();

    // One traffic reading as the meters show it: each direction clamped to 0..25 MiB,
    // an absent direction as 0.
    static VpnStats trafficReading(const QMap<QString, qint64> &counters, int ping)
    {
        return ConnectionMeters::trafficReading(counters, ping);
    }
    // The location name a link gives: its fragment, else its host; "VPN Server" when it
    // cannot be read.
    static QString locationOf(const QString &link) { return linkLocation(link); }

Q_SIGNALS:
    void changed();
    // A connect step ended, whatever its outcome.
    void connectStepFinished();
    void shutDownFinished();

private:
    QCoro::Task<> init();
    // The stored link, when none is chosen yet.
    QCoro::Task<> loadStoredLink();
    QCoro::Task<> settingsUnsealed();
    void scheduleAutoConnect();
    QCoro::Task<> connectStep(bool hasPremium);
    // Ends a connect step whose user changed while it ran, in the error state; an engine
    // it started is stopped first.
    QCoro::Task<> abandonConnectStep(bool engineStarted);
    QCoro::Task<> disconnectStep();
    QCoro::Task<> syncUser(bool hasPremium, bool silent);
    void updateLinkFromUser();
    void updateLinkFromUserExact(int index);
    void parseLocation(const QString &link);
    void finishConnectStep();

    void onEngineExited(int exitCode);
    void onKillSwitchFailed(const QString &reason);
    void onUserChanged();

    void notify() { Q_EMIT changed(); }

    Options m_options;
    QPointer<MarzbanService> m_marzban;
    QPointer<RemoteConfigService> m_remoteConfig;
    std::unique_ptr<VpnWindowsService> m_windowsService;
    std::unique_ptr<ConnectionSettings> m_settings;
    std::unique_ptr<ConnectionMeters> m_meters;
    SingBoxAndroidService m_androidService;

    VpnStatus m_status = VpnStatus::disconnected;
    std::optional<MarzbanUser> m_panelUser;
    std::optional<QString> m_errorMessage;
    QString m_locationName = QStringLiteral("Auto Server");
    std::optional<QString> m_currentLink;
    QTimer *m_refreshTimer = nullptr;
    bool m_hasPremium = false;
    bool m_isBusy = false;
    // The start could not read the settings: auto-connect waits for them.
    bool m_autoConnectPending = false;
    bool m_closing = false;
    bool m_shutDownDone = false;
    // Counts connect steps, so that late work of an older connection can tell.
    quint64 m_connectGeneration = 0;
};

} // namespace kivo

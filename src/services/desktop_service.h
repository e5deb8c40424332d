#pragma once

#include "models/models.h"
#include "platform/global_hot_key.h"
#include "platform/launch_at_startup.h"
#include "platform/tray.h"
#include "platform/url_launcher.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>

#include <chrono>
#include <functional>
#include <memory>

namespace kivo {

class VpnProvider;
class RemoteConfigService;
class SettingsStore;

// Ties the app to the desktop: the tray icon, tooltip and menu that follow the
// connection, close-to-tray, the Ctrl+Alt+V hot key and launch at start-up.
class DesktopService : public QObject {
    Q_OBJECT
public:
    struct Parts {
        Tray *tray = nullptr;                 // may be null: no tray
        WindowControl *window = nullptr;      // may be null until there is a window
        GlobalHotKey *hotKey = nullptr;       // may be null: no hot key
        LaunchAtStartup *launch = nullptr;    // may be null
        // Keeps the user's launch-at-start-up choice; null: every start counts as the first.
        SettingsStore *store = nullptr;
        RemoteConfigService *remoteConfig = nullptr;
        UrlLauncher urlLauncher;
        QString appName = QStringLiteral("Kivo VPN");
        QString appPath;                      // the executable's full path
        // The account's premium access, asked at each toggle from the tray or the hot
        // key; unset: no premium.
        std::function<bool()> hasPremiumAccess;
        // Ends the process; replaced in tests.
        std::function<void(int)> exit;
        // How long the exit path waits for the connection to end.
        std::chrono::milliseconds exitWait{3000};
    };

    // "true" or "false"; absent until the first start has switched launch at start-up on.
    static constexpr const char *kLaunchAtStartupKey = "launch_at_startup";

    explicit DesktopService(Parts parts, QObject *parent = nullptr);
    ~DesktopService() override;

    QCoro::Task<> init(VpnProvider *vpn);

    bool isLaunchAtStartupEnabled() const;
    // Switches the entry and stores the choice, which later starts keep; never fails.
    QCoro::Task<> setLaunchAtStartup(bool on);
    void updateTrayMenu();
    void onWindowClose();
    // Opens a web address in the default browser; whether one took it (an empty or
    // non-web address opens nothing).
    bool openAddress(const QString &address);
    // The tray's exit entry and the pages' exit buttons: the connection ends (within
    // `exitWait`), then the program.
    QCoro::Task<> exitApp();

    bool trayReady() const { return m_trayReady; }
    VpnStatus lastStatus() const { return m_lastStatus; }
    // The current menu, as last handed to the tray.
    const QList<TrayMenuEntry> &menu() const { return m_menu; }

    static QString iconFor(VpnStatus status);
    static QString toolTipFor(VpnStatus status);
    static QString firstLabelFor(VpnStatus status);

private:
    QCoro::Task<> applyLaunchChoice();
    void initTray();
    void onVpnStatusChanged();
    void updateTrayIcon();
    void updateTrayTooltip();
    void toggleVpn();

    Parts m_parts;
    QPointer<VpnProvider> m_vpn;
    bool m_trayReady = false;
    bool m_exiting = false;
    VpnStatus m_lastStatus = VpnStatus::disconnected;
    QList<TrayMenuEntry> m_menu;
};

} // namespace kivo

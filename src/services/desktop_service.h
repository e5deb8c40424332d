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
        RemoteConfigService *remoteConfig = nullptr;
        UrlLauncher urlLauncher;
        QString appName = QStringLiteral("Kivo VPN");
        QString appPath;                      // the executable's full path
        // The account's premium access, asked at each toggle from the tray or the hot
        // key; unset: no premium.
        std::function<bool()> hasPremiumAccess;
        // Ends the process; replaced in tests.
        std::function<void(int)> exit;
        // How long the exit path waits for a disconnect to finish.
        std::chrono::milliseconds exitWait{3000};
    };

    explicit DesktopService(Parts parts, QObject *parent = nullptr);
    ~DesktopService() override;

    QCoro::Task<> init(VpnProvider *vpn);

    bool isLaunchAtStartupEnabled() const;
    void setLaunchAtStartup(bool on);
    void updateTrayMenu();
    void onWindowClose();
    // The tray's exit entry.
    QCoro::Task<> exitApp();

    bool trayReady() const { return m_trayReady; }
    VpnStatus lastStatus() const { return m_lastStatus; }
    // The current menu, as last handed to the tray.
    const QList<TrayMenuEntry> &menu() const { return m_menu; }

    static QString iconFor(VpnStatus status);
    static QString toolTipFor(VpnStatus status);
    static QString firstLabelFor(VpnStatus status);

private:
    void initTray();
    void onVpnStatusChanged();
    void updateTrayIcon();
    void updateTrayTooltip();
    void toggleVpn();
    void openAddress(const QString &address);

    Parts m_parts;
    QPointer<VpnProvider> m_vpn;
    bool m_trayReady = false;
    bool m_exiting = false;
    VpnStatus m_lastStatus = VpnStatus::disconnected;
    QList<TrayMenuEntry> m_menu;
};

} // namespace kivo

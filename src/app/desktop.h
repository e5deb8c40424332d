#pragma once

#include "app/qt_tray.h"
#include "platform/global_hot_key.h"
#include "platform/launch_at_startup.h"
#include "platform/tray.h"
#include "services/desktop_service.h"

#include <QCoro/QCoroTask>

#include <memory>

namespace kivo {

class AuthService;
class RemoteConfigService;
class SettingsStore;
class VpnProvider;

// Whether Qt can load a platform plugin here: Windows, a platform or a Wayland display
// named, or an X display that answers.
bool sessionHasDisplay();

// The program's desktop side: the tray icon, the hot key, launch at start-up and the
// main window, handed to the desktop integration service. Needs a QApplication.
class Desktop {
public:
    // `window` is the main window's manager and `store` the app's settings; both must
    // outlive the desktop. `exit` ends the program.
    Desktop(RemoteConfigService *remoteConfig, AuthService *auth, WindowControl *window, SettingsStore *store,
            std::function<void(int)> exit);
    ~Desktop();

    QCoro::Task<> init(VpnProvider *vpn);
    DesktopService &service() { return *m_service; }

private:
    QtTray m_tray;
    std::unique_ptr<GlobalHotKey> m_hotKey;
    std::unique_ptr<LaunchAtStartup> m_launch;
    std::unique_ptr<DesktopService> m_service; // last: it uses the parts above
};

} // namespace kivo

#pragma once

#include "app/qt_tray.h"
#include "platform/global_hot_key.h"
#include "platform/launch_at_startup.h"
#include "platform/tray.h"
#include "services/desktop_service.h"

#include <QCoro/QCoroTask>

#include <memory>

namespace kivo {

class RemoteConfigService;
class VpnProvider;

// Whether Qt can load a platform plugin here: Windows, a platform or a Wayland display
// named, or an X display that answers.
bool sessionHasDisplay();

// The main window until the screens exist: there is nothing to show yet.
class PendingWindow : public WindowControl {
    Q_OBJECT
public:
    using WindowControl::WindowControl;

    void show() override;
    void focus() override {}
    void hide() override {}
    void setPreventClose(bool on) override { m_preventClose = on; }
    bool isPreventClose() const override { return m_preventClose; }

private:
    bool m_preventClose = false;
};

// The program's desktop side: the tray icon, the hot key, launch at start-up and the
// window, handed to the desktop integration service. Needs a QApplication.
class Desktop {
public:
    explicit Desktop(RemoteConfigService *remoteConfig);
    ~Desktop();

    QCoro::Task<> init(VpnProvider *vpn);
    WindowControl &window() { return m_window; }
    DesktopService &service() { return *m_service; }

private:
    QtTray m_tray;
    PendingWindow m_window;
    std::unique_ptr<GlobalHotKey> m_hotKey;
    std::unique_ptr<LaunchAtStartup> m_launch;
    std::unique_ptr<DesktopService> m_service; // last: it uses the parts above
};

} // namespace kivo

#include "app/desktop.h"

#include "core/log.h"
#include "services/auth_service.h"
#include "platform/display.h"

#include <QCoreApplication>

namespace kivo {

bool sessionHasDisplay()
{
#ifdef Q_OS_WIN
    return true; // the desktop is always there
#else
    if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        return true;
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        return false;
    // A named X display that does not answer (a server gone, a stale forwarding) would end
    // the program inside Qt: run headless instead.
    if (x11DisplayAnswers())
        return true;
    Log::line(QStringLiteral("Main: the display %1 does not answer; running without the desktop integration")
                  .arg(qEnvironmentVariable("DISPLAY")));
    return false;
#endif
}

Desktop::Desktop(RemoteConfigService *remoteConfig, AuthService *auth, WindowControl *window, SettingsStore *store,
                 std::function<void(int)> exit)
    : m_hotKey(createGlobalHotKey()), m_launch(createLaunchAtStartup())
{
    DesktopService::Parts parts;
    parts.tray = &m_tray;
    parts.window = window;
    parts.hotKey = m_hotKey.get();
    parts.launch = m_launch.get();
    parts.store = store;
    parts.remoteConfig = remoteConfig;
    // The tray and the hot key connect with the account's premium, as the home screen does.
    parts.hasPremiumAccess = [auth] { return auth->hasPremiumAccess(); };
    parts.appPath = QCoreApplication::applicationFilePath();
    // Ends the program's loop; the service tree then ends what still runs.
    parts.exit = std::move(exit);
    m_service = std::make_unique<DesktopService>(std::move(parts));
}

Desktop::~Desktop() = default;

QCoro::Task<> Desktop::init(VpnProvider *vpn)
{
    return m_service->init(vpn);
}

} // namespace kivo

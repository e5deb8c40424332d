#include "app/desktop.h"

#include "core/log.h"

#include <QCoreApplication>

namespace kivo {

bool sessionHasDisplay()
{
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
           || !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
}

void PendingWindow::show()
{
    Log::line(QStringLiteral("Main: no window to show yet"));
}

Desktop::Desktop(RemoteConfigService *remoteConfig) : m_hotKey(createGlobalHotKey()), m_launch(createLaunchAtStartup())
{
    DesktopService::Parts parts;
    parts.tray = &m_tray;
    parts.window = &m_window;
    parts.hotKey = m_hotKey.get();
    parts.launch = m_launch.get();
    parts.remoteConfig = remoteConfig;
    parts.appPath = QCoreApplication::applicationFilePath();
    // Leaves the event loop; the service tree then ends what still runs.
    parts.exit = [](int code) { QCoreApplication::exit(code); };
    m_service = std::make_unique<DesktopService>(std::move(parts));
}

Desktop::~Desktop() = default;

QCoro::Task<> Desktop::init(VpnProvider *vpn)
{
    return m_service->init(vpn);
}

} // namespace kivo

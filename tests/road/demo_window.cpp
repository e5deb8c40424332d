/*
 * Puts the screens' root into the window with the demo's exit hook, so both the pages' exit action
 * and the window's own close request come out as closeRequested.
 */
#include "demo_window.h"

#include "app/service_tree.h"
#include "screens/kivo_vpn_app.h"
#include "theme/app_theme.h"
#include "widgets/frame_clock.h"

namespace kivo::test {

DemoWindow::DemoWindow(ServiceTree &tree, QObject *parent) : QObject(parent), m_manager(&m_window)
{
    AppTheme::prepareApplication();
    FrameClock::instance().watchWindow(&m_window);
    ScreenServices services = tree.screenServices();
    // Set on a local copy: the tree's own services keep their exit action.
    services.exitApp = [this] { Q_EMIT closeRequested(); };
    m_window.setContent(new KivoVpnApp(services, tree.configLoaded()));
    m_manager.setPreventClose(true);
    connect(&m_window, &MainWindow::closeRequested, this, &DemoWindow::closeRequested);
}

DemoWindow::~DemoWindow() = default;

void DemoWindow::show()
{
    m_manager.prepareAndShow();
}

} // namespace kivo::test

#pragma once

#include "app/desktop.h"
#include "app/main_window.h"
#include "app/service_tree.h"
#include "app/single_instance.h"
#include "app/window_host.h"
#include "core/app_config.h"

#include <QCoro/QCoroTask>
#include <QObject>

#include <memory>

namespace kivo {

// The program's start-up: one instance only, the backend and the remote configuration,
// then the service tree; with `desktop` (which needs a QApplication) the main window with
// the screens' root, which starts the tray, hot key and launch at start-up. Every stage is
// guarded; only the second-instance exit ends it. `host` (may be null: a window of its
// own) places the window and ends the program; it must outlive the start-up.
class Startup : public QObject {
    Q_OBJECT
public:
    explicit Startup(AppConfig config, bool desktop = false, WindowHost *host = nullptr, QObject *parent = nullptr);
    ~Startup() override;

    // Ends the program with exit code 0 when another instance runs.
    QCoro::Task<> run();

    ServiceTree *tree() const { return m_tree.get(); }
    Desktop *desktop() const { return m_desktop.get(); }
    MainWindow *window() const { return m_window.get(); }
    WindowControl *windowManager() const { return m_windowManager.get(); }
    SingleInstance &singleInstance() { return m_single; }

Q_SIGNALS:
    // The tree is built and handed to the root.
    void ready(bool configLoaded);

private:
    AppConfig m_config;
    bool m_withDesktop;
    OwnWindowHost m_ownWindow;
    WindowHost *m_host;
    SingleInstance m_single;
    void openWindow();
    void showRoot(bool configLoaded);
    QCoro::Task<> endConnection();

    // Destroyed in reverse: the desktop, then the window with its screens, then the
    // services they use.
    std::unique_ptr<ServiceTree> m_tree;
    std::unique_ptr<MainWindow> m_window;
    std::unique_ptr<WindowControl> m_windowManager;
    std::unique_ptr<Desktop> m_desktop; // after the window and the tree: it goes first
};

} // namespace kivo

#pragma once

#include "app/main_window.h"

#include <QObject>

namespace kivo {
class ServiceTree;
}

namespace kivo::test {

// The program's main window on a signed-in service tree: the screens' root inside, shaped,
// centred and shown by the window manager as the program does it. No tray, hot key or
// launch at start-up: closing the window (or an exit button of its pages) asks the demo to
// end instead of hiding it. The tree must outlive the window.
class DemoWindow : public QObject {
    Q_OBJECT
public:
    explicit DemoWindow(ServiceTree &tree, QObject *parent = nullptr);
    ~DemoWindow() override;

    MainWindow &window() { return m_window; }
    void show();
    void hide() { m_manager.hide(); }

Q_SIGNALS:
    void closeRequested();

private:
    MainWindow m_window;
    WindowManager m_manager;
};

} // namespace kivo::test

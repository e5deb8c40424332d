/*
 * Wraps the window in a WindowManager that prepares and shows it at once, and ends the program
 * through Qt's event loop.
 */
#include "app/window_host.h"

#include "app/main_window.h"

#include <QCoreApplication>

namespace kivo {

std::unique_ptr<WindowControl> OwnWindowHost::open(MainWindow *window)
{
    auto manager = std::make_unique<WindowManager>(window);
    manager->prepareAndShow();
    return manager;
}

void OwnWindowHost::exit(int code)
{
    // The running exec() returns `code` once control goes back to the event loop.
    QCoreApplication::exit(code);
}

} // namespace kivo

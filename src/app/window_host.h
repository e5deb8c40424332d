#pragma once

#include "platform/tray.h"

#include <memory>

namespace kivo {

class MainWindow;

// Where the program puts its main window and how it ends. By default the window is a
// top-level window of its own and the program ends by leaving Qt's event loop; the Windows
// host program puts the window into its own and ends its own message loop.
class WindowHost {
public:
    virtual ~WindowHost() = default;
    // Takes in the new main window, shapes and shows it, and hands over its manager.
    virtual std::unique_ptr<WindowControl> open(MainWindow *window) = 0;
    // Ends the program with `code` once the current event is handled.
    virtual void exit(int code) = 0;
};

// The main window as a top-level window of its own, shaped by WindowManager.
class OwnWindowHost : public WindowHost {
public:
    std::unique_ptr<WindowControl> open(MainWindow *window) override;
    void exit(int code) override;
};

} // namespace kivo

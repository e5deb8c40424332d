#pragma once
// The engine's view as a window: a plain child window that keeps its one child (the app's
// own window) over its whole client area and hands it the keyboard focus. It waits under
// the message-only parent until the host window takes it in.

#include <windows.h>

namespace kivo::host {

class EngineViewWindow {
public:
    EngineViewWindow(int width, int height);
    ~EngineViewWindow();
    EngineViewWindow(const EngineViewWindow &) = delete;
    EngineViewWindow &operator=(const EngineViewWindow &) = delete;

    // Null when the window could not be created.
    HWND Handle() const { return window; }
    // Puts the one child over the client area, as every size change does.
    void FillWithChild() const;

private:
    static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

    HWND window = nullptr;
};

} // namespace kivo::host

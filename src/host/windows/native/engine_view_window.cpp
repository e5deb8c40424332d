/*
 * Builds the engine's view window. It registers one shared window class and creates the window
 * under the message-only parent. Its procedure keeps the single child sized to the client area and
 * hands it the focus. FillWithChild and WM_SIZE share the Fill helper.
 */
#include "host/windows/native/engine_view_window.h"

namespace kivo::host {

namespace {

const wchar_t kViewClassName[] = L"KivoVpnEngineView";

void Fill(HWND view)
{
    // Only the first child is moved; with no child yet, nothing happens.
    if (HWND child = GetWindow(view, GW_CHILD)) {
        RECT area{};
        GetClientRect(view, &area);
        MoveWindow(child, 0, 0, area.right, area.bottom, TRUE);
    }
}

} // namespace

EngineViewWindow::EngineViewWindow(int width, int height)
{
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = Procedure;
    windowClass.hInstance = instance;
    windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    windowClass.lpszClassName = kViewClassName;
    RegisterClassW(&windowClass); // already there for a second view of the process
    // HWND_MESSAGE keeps the window out of sight until the host window reparents it; a failed
    // creation leaves `window` null, which the destructor skips.
    window = CreateWindowExW(0, kViewClassName, L"", WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN, 0, 0, width, height,
                             HWND_MESSAGE, nullptr, instance, nullptr);
}

EngineViewWindow::~EngineViewWindow()
{
    if (window)
        DestroyWindow(window);
}

void EngineViewWindow::FillWithChild() const
{
    Fill(window);
}

LRESULT CALLBACK EngineViewWindow::Procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    switch (message) {
    case WM_SIZE:
        Fill(window);
        return 0;
    case WM_SETFOCUS:
        if (HWND child = GetWindow(window, GW_CHILD))
            SetFocus(child);
        return 0;
    case WM_ERASEBKGND:
        return 1; // the child paints all of it
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

} // namespace kivo::host

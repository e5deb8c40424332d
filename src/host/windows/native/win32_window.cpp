/*
 * Wraps one top-level Win32 window per object. Open registers the shared class once and creates
 * the window with `this` as creation data, and WindowProcedure then routes later messages to the
 * object's virtual HandleMessage. Teardown runs the OnTeardown hook and destroys the window, and
 * once no window object is alive it unregisters the class. WM_DESTROY comes back into Teardown
 * with the handle already cleared, so a window closed by the user and one torn down by code take
 * the same path.
 */
#include "host/windows/native/win32_window.h"

#include "host/windows/native/dpi_scaling.h"
#include "host/windows/native/title_bar_theme.h"

namespace kivo::host {

const wchar_t Win32Window::kClassName[] = L"KivoVpnHostWindow";

namespace {

// The program's icon resource.
constexpr int kAppIcon = 101;

// Counts constructed Win32Window objects not yet destroyed; it reaches zero only once the last
// object's destructor has started, and only then does Teardown unregister the class.
int liveWindowCount = 0;

// Created on first use and never freed, so that a window object destroyed during static
// destruction still finds it.
bool &windowClassRegistered()
{
    static bool *registered = new bool(false);
    return *registered;
}

void EnableNonClientScaling(HWND window)
{
    // Windows 10 1607 and later only: looked up at run time.
    using EnableFn = BOOL(WINAPI *)(HWND);
    HMODULE user32 = LoadLibraryA("User32.dll");
    if (!user32)
        return;
    // Missing on older systems: the window then gets no automatic scaling of its caption and
    // borders.
    if (auto enable = reinterpret_cast<EnableFn>(
            reinterpret_cast<void *>(GetProcAddress(user32, "EnableNonClientDpiScaling"))))
        enable(window);
    FreeLibrary(user32);
}

} // namespace

Win32Window::Win32Window()
{
    ++liveWindowCount;
}

Win32Window::~Win32Window()
{
    --liveWindowCount;
    // Decremented before Teardown, so the last object's Teardown sees zero and unregisters the
    // class.
    Teardown();
}

bool Win32Window::Open(const std::wstring &title, int x, int y, int width, int height)
{
    // Reusing an object: its previous window, and whatever the hook releases, go before a new one
    // is made.
    Teardown();
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    if (!windowClassRegistered()) {
        WNDCLASSW windowClass{};
        windowClass.style = CS_HREDRAW | CS_VREDRAW;
        windowClass.lpfnWndProc = WindowProcedure;
        windowClass.hInstance = instance;
        windowClass.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(kAppIcon));
        windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        windowClass.lpszClassName = kClassName;
        RegisterClassW(&windowClass);
        // The flag, not RegisterClassW's result, decides whether to register; Teardown resets it
        // when it unregisters.
        windowClassRegistered() = true;
    }

    // Example: origin (10, 10), 1280 x 720 on a 144-DPI monitor gives factor 1.5, so the window is
    // created at (15, 15), 1920 x 1080.
    const HMONITOR monitor = MonitorFromPoint(POINT{x, y}, MONITOR_DEFAULTTONEAREST);
    const Placement scaled = ScaleToDpi({x, y, width, height}, MonitorDpi(monitor));
    // WindowProcedure stores the handle during creation, before the first messages arrive.
    const HWND window = CreateWindowExW(0, kClassName, title.c_str(), WS_OVERLAPPEDWINDOW, scaled.x, scaled.y,
                                        scaled.width, scaled.height, nullptr, nullptr, instance, this);
    if (!window)
        return false;
    ApplyTitleBarTheme(window);
    // On false the window exists but is still hidden; the next Open, Teardown or the destructor
    // destroys it.
    return OnOpened();
}

void Win32Window::Teardown()
{
    // The hook runs even when there is no window. It runs twice when WM_DESTROY re-enters Teardown
    // from the DestroyWindow below, so overrides must tolerate both cases.
    OnTeardown();
    if (windowHandle) {
        DestroyWindow(windowHandle);
        windowHandle = nullptr;
    }
    if (liveWindowCount == 0) {
        UnregisterClassW(kClassName, nullptr);
        windowClassRegistered() = false;
    }
}

bool Win32Window::ShowNormal()
{
    return ShowWindow(windowHandle, SW_SHOWNORMAL) != 0;
}

RECT Win32Window::ClientArea() const
{
    RECT area{};
    GetClientRect(windowHandle, &area);
    return area;
}

void Win32Window::AttachContent(HWND child)
{
    contentWindow = child;
    // Reparenting moves the child out from under its previous parent; it is sized here at once
    // rather than waiting for the next WM_SIZE.
    SetParent(child, windowHandle);
    const RECT area = ClientArea();
    MoveWindow(child, area.left, area.top, area.right - area.left, area.bottom - area.top, TRUE);
    SetFocus(child);
}

LRESULT CALLBACK Win32Window::WindowProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == WM_NCCREATE) {
        // WM_NCCREATE carries the CREATESTRUCTW whose lpCreateParams is the `this` given to
        // CreateWindowExW. Storing it in GWLP_USERDATA lets later messages find the object, while
        // messages that come earlier find no pointer and get the default handling.
        auto *self = static_cast<Win32Window *>(reinterpret_cast<CREATESTRUCTW *>(lparam)->lpCreateParams);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        // EnableNonClientDpiScaling takes effect only when called while WM_NCCREATE is being
        // handled.
        EnableNonClientScaling(window);
        self->windowHandle = window;
        return DefWindowProcW(window, message, wparam, lparam);
    }
    if (auto *self = reinterpret_cast<Win32Window *>(GetWindowLongPtrW(window, GWLP_USERDATA)))
        return self->HandleMessage(window, message, wparam, lparam);
    return DefWindowProcW(window, message, wparam, lparam);
}

LRESULT Win32Window::HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    switch (message) {
    case WM_DESTROY:
        // The handle is already going away: Teardown must not destroy it a second time.
        windowHandle = nullptr;
        // Runs OnTeardown on a close by the user too; with windowHandle already null, no second
        // DestroyWindow happens.
        Teardown();
        if (quitWhenClosed)
            PostQuitMessage(0);
        return 0;
    case WM_SIZE: {
        // Keeps the content over the whole client area on each resize; before AttachContent there
        // is nothing to move.
        const RECT area = ClientArea();
        if (contentWindow)
            MoveWindow(contentWindow, area.left, area.top, area.right - area.left, area.bottom - area.top, TRUE);
        return 0;
    }
    case WM_ACTIVATE:
        // Hands the focus back to the content on every WM_ACTIVATE, whatever wparam says.
        if (contentWindow)
            SetFocus(contentWindow);
        return 0;
    case WM_DPICHANGED: {
        // lparam points to the rectangle Windows suggests for the new DPI. Adopting it rescales
        // the window, and the WM_SIZE that follows moves the content.
        const RECT *suggested = reinterpret_cast<const RECT *>(lparam);
        SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
    }
    case WM_DWMCOLORIZATIONCOLORCHANGED:
        // Reads the colour setting again when the DWM colours change, so the title bar follows a
        // switch between light and dark.
        ApplyTitleBarTheme(window);
        return 0;
    }
    // The window given to the handler, not windowHandle: that is already null for the
    // messages that follow WM_DESTROY (WM_NCDESTROY), which still need the default handling.
    return DefWindowProcW(window, message, wparam, lparam);
}

} // namespace kivo::host

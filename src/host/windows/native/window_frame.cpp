/*
 * Sizes and places windows in 96-DPI units. FrameOf measures a window style's border widths at a
 * DPI, Scaled turns logical sizes into pixels, and CentredWindowRect combines them with a
 * monitor's work area. The remaining functions are thin show, hide, title and style changes on a
 * given handle. SetResizable also resizes the window so that its client area survives the style
 * change.
 */
#include "host/windows/native/window_frame.h"

#include "host/windows/native/dpi_scaling.h"

#include <algorithm>

namespace kivo::host {

namespace {

// The frame around a client area for the window's style at `dpi`.
RECT FrameOf(HWND window, UINT dpi)
{
    const DWORD style = DWORD(GetWindowLongPtrW(window, GWL_STYLE));
    const DWORD exStyle = DWORD(GetWindowLongPtrW(window, GWL_EXSTYLE));
    RECT r{0, 0, 0, 0};
    // Windows 10 1607 and later measure the frame for the monitor's DPI.
    using AdjustForDpiFn = BOOL(WINAPI *)(LPRECT, DWORD, BOOL, DWORD, UINT);
    static const auto adjustForDpi = reinterpret_cast<AdjustForDpiFn>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "AdjustWindowRectExForDpi")));
    // Falls back to the call without a DPI when AdjustWindowRectExForDpi is missing or fails.
    if (!adjustForDpi || !adjustForDpi(&r, style, FALSE, exStyle, dpi))
        AdjustWindowRectEx(&r, style, FALSE, exStyle);
    // Adjusting an empty rectangle grows it outward, so left and top come back negative; flipping
    // their signs gives four positive border widths, e.g. {-8, -31, 8, 8} becomes {8, 31, 8, 8}.
    return RECT{-r.left, -r.top, r.right, r.bottom};
}

int Scaled(int logical, UINT dpi)
{
    // MulDiv rounds instead of truncating: 100 at 144 DPI gives 150, and 101 gives 152 (151.5
    // rounded).
    return MulDiv(logical, int(dpi), 96);
}

} // namespace

RECT CentredWindowRect(SIZE client, RECT frame, RECT workArea)
{
    const LONG width = client.cx + frame.left + frame.right;
    const LONG height = client.cy + frame.top + frame.bottom;
    // A window wider than the work area gives a negative centred offset, which max pins to the
    // left edge. Example: a work area of 0..1920 and a width of 1000 give 460, while a width of
    // 2000 gives -40, which becomes 0.
    const LONG left = std::max(workArea.left, workArea.left + (workArea.right - workArea.left - width) / 2);
    const LONG top = std::max(workArea.top, workArea.top + (workArea.bottom - workArea.top - height) / 2);
    return RECT{left, top, left + width, top + height};
}

void RestoreNormal(HWND window)
{
    // Only a visible window that is minimised or maximised is restored; a hidden one keeps its
    // state.
    if (IsWindowVisible(window) && (IsIconic(window) || IsZoomed(window)))
        ShowWindow(window, SW_RESTORE);
}

void PlaceCentredUnderPointer(HWND window, int width, int height)
{
    POINT pointer{};
    GetCursorPos(&pointer);
    const HMONITOR monitor = MonitorFromPoint(pointer, MONITOR_DEFAULTTONEAREST);
    MONITORINFO info{};
    info.cbSize = sizeof(info);
    // Without monitor information the window stays where it is.
    if (!GetMonitorInfoW(monitor, &info))
        return;
    const UINT dpi = MonitorDpi(monitor);
    // Example: 400 x 300 at 120 DPI becomes a 500 x 375 client area, and the frame is added to it
    // before centring.
    const RECT r = CentredWindowRect(SIZE{Scaled(width, dpi), Scaled(height, dpi)}, FrameOf(window, dpi), info.rcWork);
    SetWindowPos(window, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top, SWP_NOZORDER | SWP_NOACTIVATE);
}

void SetResizable(HWND window, bool resizable)
{
    RECT client{};
    GetClientRect(window, &client);
    RECT outer{};
    GetWindowRect(window, &outer);
    const LONG_PTR style = GetWindowLongPtrW(window, GWL_STYLE);
    const LONG_PTR changed = resizable ? style | WS_THICKFRAME | WS_MAXIMIZEBOX : style & ~LONG_PTR(WS_THICKFRAME | WS_MAXIMIZEBOX);
    if (changed == style)
        return;
    // The new style is set before measuring, so FrameOf sees the border as it will be; the
    // top-left corner stays where it was.
    SetWindowLongPtrW(window, GWL_STYLE, changed);
    // The resizing border comes or goes with the style: size the window so that the client
    // area stays as it was.
    const RECT frame = FrameOf(window, MonitorDpi(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST)));
    SetWindowPos(window, nullptr, outer.left, outer.top, client.right + frame.left + frame.right,
                 client.bottom + frame.top + frame.bottom, SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
}

void SetTitle(HWND window, const std::wstring &title)
{
    SetWindowTextW(window, title.c_str());
}

void ShowAndActivate(HWND window)
{
    // A minimised window needs SW_RESTORE to come back; SW_SHOW would leave it minimised.
    ShowWindow(window, IsIconic(window) ? SW_RESTORE : SW_SHOW);
    BringToFront(window);
}

void BringToFront(HWND window)
{
    BringWindowToTop(window);
    SetForegroundWindow(window);
}

void Hide(HWND window)
{
    ShowWindow(window, SW_HIDE);
}

} // namespace kivo::host

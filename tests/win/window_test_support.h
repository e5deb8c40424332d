#pragma once
// What the window tests under Wine share: running the thread's messages, comparing and
// locating rectangles, and a main that needs a display.

#include "mini_test.h"

#include <windows.h>

#include <cstdio>

namespace wintest {

// Runs every message waiting for this thread, as a message loop would.
inline void drainMessages()
{
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

inline bool sameRect(const RECT &a, const RECT &b)
{
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// `child`'s rectangle in `parent`'s client coordinates.
inline RECT rectIn(HWND child, HWND parent)
{
    RECT r{};
    GetWindowRect(child, &r);
    MapWindowPoints(HWND_DESKTOP, parent, reinterpret_cast<POINT *>(&r), 2);
    return r;
}

// Windows under Wine need an X display; the display-free test run skips the program.
inline int runWithDisplay()
{
    const HWND probe = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    if (!probe) {
        std::printf("skipped: no display to create windows on\n");
        return 0;
    }
    DestroyWindow(probe);
    return mini::run();
}

} // namespace wintest

/*
 * Tests the window_frame helpers. CentredWindowRect is checked as pure geometry against a table.
 * PlaceCentredUnderPointer is checked on a real window against the DPI and work area of the
 * monitor under the cursor, and SetResizable must keep the client size both ways. RestoreNormal,
 * ShowAndActivate, Hide and SetTitle are checked through window visibility, state and text.
 */
#include "window_test_support.h"
#include "host/windows/native/dpi_scaling.h"
#include "host/windows/native/window_frame.h"
#include "host/windows/native/win32_window.h"

#include <cstdio>
#include <vector>

namespace host = kivo::host;
using wintest::drainMessages;
using wintest::rectIn;
using wintest::sameRect;

namespace {

class PlainWindow : public host::Win32Window {
public:
    // Tears the window down when the object leaves scope, so no window outlives its case.
    ~PlainWindow() override { Teardown(); }
};

// Prints a rectangle as left,top and width x height.
void print(const char *what, const RECT &r)
{
    std::printf("  %s: %ld,%ld %ldx%ld\n", what, r.left, r.top, r.right - r.left, r.bottom - r.top);
}

// A client rectangle starts at 0,0, so right and bottom are the size.
SIZE clientSize(HWND window)
{
    RECT r{};
    GetClientRect(window, &r);
    return SIZE{r.right, r.bottom};
}

} // namespace

TEST_CASE("the window is centred in the work area, never above or left of it")
{
    struct Row {
        const char *what;
        SIZE client;
        RECT frame;
        RECT work;
        RECT expected;
    };
    // The outer size is the client size plus the frame sides, centred in the work area and clamped
    // to its top-left corner. For the first row, 416 x 839 gives left (1920 - 416) / 2 = 752 and
    // top (1040 - 839) / 2 = 100. In the fourth row, both offsets go negative and clamp to 100,50.
    const std::vector<Row> rows = {
        {"large display", {400, 800}, {8, 31, 8, 8}, {0, 0, 1920, 1040}, {752, 100, 1168, 939}},
        {"display to the right, taskbar on top", {400, 800}, {8, 31, 8, 8}, {1920, 40, 3840, 1080}, {2672, 140, 3088, 979}},
        {"too short: the title bar stays on the display", {400, 800}, {8, 31, 8, 8}, {0, 0, 1366, 728}, {475, 0, 891, 839}},
        {"too small both ways", {600, 800}, {8, 31, 8, 8}, {100, 50, 500, 650}, {100, 50, 716, 889}},
        {"no frame", {400, 800}, {0, 0, 0, 0}, {0, 0, 1000, 1000}, {300, 100, 700, 900}},
    };
    for (const Row &row : rows) {
        const RECT got = host::CentredWindowRect(row.client, row.frame, row.work);
        if (!sameRect(got, row.expected)) {
            std::printf("  %s\n", row.what);
            print("got", got);
            print("expected", row.expected);
            CHECK(false);
        }
    }
}

TEST_CASE("the window gets its client size on the display under the pointer, and keeps it when made fixed")
{
    PlainWindow window;
    CHECK(window.Open(L"kivo_vpn", 10, 10, 1280, 720));
    const HWND handle = window.Handle();
    // Puts the pointer at 200,200, so the monitor measured below is the one it targets.
    SetCursorPos(200, 200);
    host::PlaceCentredUnderPointer(handle, 400, 800);
    const HMONITOR monitor = MonitorFromPoint(POINT{200, 200}, MONITOR_DEFAULTTONEAREST);
    const UINT dpi = host::MonitorDpi(monitor);
    // Client size in 96-DPI units scaled to the monitor; at 144 DPI, 400 x 800 becomes 600 x 1200.
    const SIZE wanted{MulDiv(400, int(dpi), 96), MulDiv(800, int(dpi), 96)};
    SIZE got = clientSize(handle);
    if (got.cx != wanted.cx || got.cy != wanted.cy) {
        std::printf("  client %ldx%ld, expected %ldx%ld\n", got.cx, got.cy, wanted.cx, wanted.cy);
        CHECK(false);
    }
    MONITORINFO info{};
    info.cbSize = sizeof(info);
    GetMonitorInfoW(monitor, &info);
    RECT outer{};
    GetWindowRect(handle, &outer);
    const LONG work = info.rcWork.right - info.rcWork.left;
    // The outer rectangle never starts above or left of the work area.
    CHECK(outer.left >= info.rcWork.left && outer.top >= info.rcWork.top);
    // Centred across, to the pixel that the halving leaves.
    const LONG leftGap = outer.left - info.rcWork.left;
    // Space between the window's right edge and the work area's right edge.
    const LONG rightGap = info.rcWork.left + work - outer.right;
    CHECK(leftGap - rightGap >= -1 && leftGap - rightGap <= 1);

    // Making it fixed must drop the thick frame and the maximise box yet keep the client size, so
    // the outer rectangle has to change with the style.
    host::SetResizable(handle, false);
    const LONG_PTR style = GetWindowLongPtrW(handle, GWL_STYLE);
    CHECK((style & WS_THICKFRAME) == 0 && (style & WS_MAXIMIZEBOX) == 0);
    got = clientSize(handle);
    CHECK(got.cx == wanted.cx && got.cy == wanted.cy);
    // Resizable again: the thick frame is back and the client size is still the placed one.
    host::SetResizable(handle, true);
    CHECK((GetWindowLongPtrW(handle, GWL_STYLE) & WS_THICKFRAME) != 0);
    got = clientSize(handle);
    CHECK(got.cx == wanted.cx && got.cy == wanted.cy);
}

TEST_CASE("show, hide and the way back from minimised and maximised")
{
    PlainWindow window;
    CHECK(window.Open(L"kivo_vpn", 10, 10, 640, 480));
    const HWND handle = window.Handle();
    // A hidden window stays hidden when it is brought back to normal.
    host::RestoreNormal(handle);
    CHECK(!IsWindowVisible(handle));

    host::ShowAndActivate(handle);
    CHECK(IsWindowVisible(handle));
    struct Row {
        const char *what;
        int state;
    };
    // Both states must come back to normal and stay visible.
    for (const Row &row : std::vector<Row>{{"minimised", SW_MINIMIZE}, {"maximised", SW_MAXIMIZE}}) {
        ShowWindow(handle, row.state);
        host::RestoreNormal(handle);
        if (IsIconic(handle) || IsZoomed(handle) || !IsWindowVisible(handle)) {
            std::printf("  %s: not back to normal\n", row.what);
            CHECK(false);
        }
    }
    ShowWindow(handle, SW_MINIMIZE);
    // ShowAndActivate also undoes minimising.
    host::ShowAndActivate(handle);
    CHECK(!IsIconic(handle) && IsWindowVisible(handle));

    host::Hide(handle);
    CHECK(!IsWindowVisible(handle));
    // SetTitle works on a hidden window too.
    host::SetTitle(handle, L"Kivo VPN");
    wchar_t title[32] = {};
    GetWindowTextW(handle, title, 32);
    CHECK(std::wstring(title) == L"Kivo VPN");
}

int main()
{
    // Exits with 0 and runs no case when no window can be created.
    return wintest::runWithDisplay();
}

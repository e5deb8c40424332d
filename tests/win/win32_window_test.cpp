/*
 * Tests Win32Window on real windows. Open must create a hidden, titled, themed window at the
 * DPI-scaled placement. A refused OnOpened must fail while keeping the window until Teardown, and
 * a second Open must replace the handle. Attached content must follow the client area, and DPI and
 * colour messages must be handled. Destruction must run the teardown hook and post a quit only
 * when asked, and the class registration must follow the window objects' lifetime. TestWindow
 * counts the hooks, and ThemeRecorder swaps in recording title bar calls for the span of one case.
 */
#include "window_test_support.h"
#include "host/windows/native/dpi_scaling.h"
#include "host/windows/native/title_bar_theme.h"
#include "host/windows/native/win32_window.h"

#include <cstdio>
#include <vector>

namespace host = kivo::host;
using wintest::drainMessages;
using wintest::rectIn;
using wintest::sameRect;

namespace {

// Counts the hooks and can refuse the opening, like a window whose content failed.
class TestWindow : public host::Win32Window {
public:
    // Returned by OnOpened, so setting it false makes Open report failure.
    bool acceptOpen = true;
    int opened = 0;
    int tornDown = 0;
    // Calls Teardown while the object is still a TestWindow, so each case's window is gone when
    // the object leaves scope.
    ~TestWindow() override { Teardown(); }

protected:
    bool OnOpened() override
    {
        ++opened;
        return acceptOpen;
    }
    void OnTeardown() override { ++tornDown; }
};

// Removes, without dispatching, every message waiting for this thread and tells whether one of
// them was WM_QUIT.
bool quitPosted()
{
    MSG msg;
    bool quit = false;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
        quit = quit || msg.message == WM_QUIT;
    return quit;
}

HWND makeContent()
{
    // A 10 x 10 child of the desktop window, so AttachContent has to reparent and resize it.
    return CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE, 0, 0, 10, 10, GetDesktopWindow(), nullptr,
                           GetModuleHandleW(nullptr), nullptr);
}

// What recordTheme saw: how many calls and the window of the last one.
struct Recorded {
    int calls = 0;
    HWND window = nullptr;
};
Recorded themed;
// Always succeeds with 0, so no registry is read during the case.
bool readDark(DWORD &value)
{
    value = 0;
    return true;
}
// Ignores the BOOL and only records the call and its window.
void recordTheme(HWND window, BOOL)
{
    ++themed.calls;
    themed.window = window;
}

// Keeps the title bar calls away from the real registry and DWM for one case.
struct ThemeRecorder {
    ThemeRecorder()
    {
        // Zeroes the record so each case counts its own calls.
        themed = {};
        host::titleBarThemeCalls() = {readDark, recordTheme};
    }
    // Puts the real registry and DWM functions back when the case's recorder goes out of scope.
    ~ThemeRecorder() { host::titleBarThemeCalls() = {host::ReadAppsUseLightTheme, host::SetDarkTitleBar}; }
};

} // namespace

TEST_CASE("open creates a hidden window at the scaled placement and themes it")
{
    ThemeRecorder recorder;
    TestWindow window;
    CHECK(window.Open(L"kivo_vpn", 10, 10, 640, 480));
    const HWND handle = window.Handle();
    CHECK(handle != nullptr);
    CHECK(!IsWindowVisible(handle));
    CHECK(window.opened == 1);
    // Open themes the new handle exactly once.
    CHECK(themed.calls == 1 && themed.window == handle);

    // Uses the same scaling helpers on the monitor nearest the requested point, so the check holds
    // at any DPI; the scaled values are compared against the outer window rectangle.
    const host::Placement expected = host::ScaleToDpi(
        {10, 10, 640, 480}, host::MonitorDpi(MonitorFromPoint(POINT{10, 10}, MONITOR_DEFAULTTONEAREST)));
    RECT r{};
    GetWindowRect(handle, &r);
    CHECK(r.left == expected.x && r.top == expected.y);
    CHECK(r.right - r.left == expected.width && r.bottom - r.top == expected.height);

    wchar_t title[32] = {};
    GetWindowTextW(handle, title, 32);
    CHECK(std::wstring(title) == L"kivo_vpn");

    // Shown only on request; the answer says whether it was visible before.
    CHECK(!window.ShowNormal());
    CHECK(IsWindowVisible(handle));
    CHECK(window.ShowNormal());
}

TEST_CASE("a refused opening fails and leaves the window hidden until torn down")
{
    TestWindow window;
    window.acceptOpen = false;
    // Open reports the refusal, yet the handle stays a live, hidden window.
    CHECK(!window.Open(L"kivo_vpn", 10, 10, 320, 240));
    const HWND handle = window.Handle();
    CHECK(IsWindow(handle));
    CHECK(!IsWindowVisible(handle));
    // Only Teardown destroys it and clears Handle.
    window.Teardown();
    CHECK(!IsWindow(handle));
    CHECK(window.Handle() == nullptr);
}

TEST_CASE("a second open destroys the earlier window")
{
    TestWindow window;
    CHECK(window.Open(L"kivo_vpn", 10, 10, 320, 240));
    const HWND first = window.Handle();
    // Reopening the same object succeeds, destroys the first handle and creates a different one.
    CHECK(window.Open(L"kivo_vpn", 20, 20, 320, 240));
    CHECK(!IsWindow(first));
    CHECK(IsWindow(window.Handle()));
    CHECK(window.Handle() != first);
}

TEST_CASE("the content stays over the whole client area")
{
    TestWindow window;
    CHECK(window.Open(L"kivo_vpn", 10, 10, 400, 300));
    window.ShowNormal();
    const HWND content = makeContent();
    // Attaching reparents the content into the window, gives it focus and sizes it to the client
    // area.
    window.AttachContent(content);
    CHECK(GetParent(content) == window.Handle());
    CHECK(GetFocus() == content);
    CHECK(sameRect(rectIn(content, window.Handle()), window.ClientArea()));

    struct Size {
        int width;
        int height;
    };
    for (const Size &size : std::vector<Size>{{600, 500}, {250, 200}, {800, 300}}) {
        // Changes only the outer size; the position and Z order stay.
        SetWindowPos(window.Handle(), nullptr, 0, 0, size.width, size.height, SWP_NOMOVE | SWP_NOZORDER);
        // Lets any posted follow-up of the resize run before the content is measured.
        drainMessages();
        const RECT client = window.ClientArea();
        // Prints the size that failed, which a bare CHECK(false) would not tell.
        if (!sameRect(rectIn(content, window.Handle()), client)) {
            std::printf("  resized to %d x %d: content off the client area\n", size.width, size.height);
            CHECK(false);
        }
    }
}

TEST_CASE("a DPI change moves the window to the suggested rectangle")
{
    TestWindow window;
    CHECK(window.Open(L"kivo_vpn", 10, 10, 400, 300));
    // 600 x 450 is 400 x 300 scaled by 144 / 96, the DPI sent in both words of wParam.
    RECT suggested{30, 40, 30 + 600, 40 + 450};
    // The handler must answer 0.
    CHECK(SendMessageW(window.Handle(), WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested))
          == 0);
    RECT r{};
    GetWindowRect(window.Handle(), &r);
    CHECK(sameRect(r, suggested));
}

TEST_CASE("a colour change themes the title bar again")
{
    ThemeRecorder recorder;
    TestWindow window;
    CHECK(window.Open(L"kivo_vpn", 10, 10, 400, 300));
    CHECK(themed.calls == 1);
    // A colorization change themes the same handle again, taking the count from 1 to 2.
    SendMessageW(window.Handle(), WM_DWMCOLORIZATIONCOLORCHANGED, 0, 0);
    CHECK(themed.calls == 2);
    CHECK(themed.window == window.Handle());
}

TEST_CASE("destroying the window runs the hook and ends the loop only when asked")
{
    struct Row {
        bool quitWhenClosed;
    };
    for (const Row &row : std::vector<Row>{{true}, {false}}) {
        quitPosted(); // nothing left over from earlier cases
        TestWindow window;
        window.SetQuitWhenClosed(row.quitWhenClosed);
        CHECK(window.Open(L"kivo_vpn", 10, 10, 320, 240));
        const int before = window.tornDown;
        // Destroyed directly, not through Teardown: the hook must still run once and Handle must
        // become null.
        DestroyWindow(window.Handle());
        CHECK(window.Handle() == nullptr);
        CHECK(window.tornDown == before + 1);
        // Reads this thread's queue, where a quit from the close would be posted.
        const bool quit = quitPosted();
        if (quit != row.quitWhenClosed) {
            std::printf("  quit when closed %d: quit posted %d\n", int(row.quitWhenClosed), int(quit));
            CHECK(false);
        }
    }
}

TEST_CASE("the class is unregistered with the last window object and registered again")
{
    {
        TestWindow window;
        CHECK(window.Open(L"kivo_vpn", 10, 10, 320, 240));
        WNDCLASSW info{};
        CHECK(GetClassInfoW(GetModuleHandleW(nullptr), host::Win32Window::kClassName, &info));
    }
    WNDCLASSW info{};
    // With no window object left, the class must be unregistered; the next Open must register it
    // again.
    CHECK(!GetClassInfoW(GetModuleHandleW(nullptr), host::Win32Window::kClassName, &info));
    TestWindow again;
    CHECK(again.Open(L"kivo_vpn", 10, 10, 320, 240));
}

int main()
{
    // Exits with 0 and runs no case when no window can be created.
    return wintest::runWithDisplay();
}

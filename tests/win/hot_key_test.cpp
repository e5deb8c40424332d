#include "mini_test.h"
#include "platform/windows/native/hot_key.h"

#include <windows.h>

#include <string>
#include <thread>

namespace hotkey = kivo::hotkey;

namespace {

// Another thread stands in for another program: hot keys belong to a thread's queue.
bool otherThreadCanRegister()
{
    bool ok = false;
    std::thread([&ok] {
        ok = RegisterHotKey(nullptr, 7, MOD_CONTROL | MOD_ALT, 'V');
        if (ok)
            UnregisterHotKey(nullptr, 7);
    }).join();
    return ok;
}

void pressCtrlAltV()
{
    INPUT in[6] = {};
    const WORD keys[3] = {VK_CONTROL, VK_MENU, 'V'};
    for (int i = 0; i < 3; ++i) {
        in[i].type = INPUT_KEYBOARD;
        in[i].ki.wVk = keys[i];
        in[5 - i].type = INPUT_KEYBOARD;
        in[5 - i].ki.wVk = keys[i];
        in[5 - i].ki.dwFlags = KEYEVENTF_KEYUP;
    }
    SendInput(6, in, sizeof(INPUT));
}

// Counts toggle presses that reach this thread's queue within `ms`.
int togglesWithin(DWORD ms)
{
    int count = 0;
    const DWORD end = GetTickCount() + ms;
    while (GetTickCount() < end) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (hotkey::isToggle(msg.message, msg.wParam))
                ++count;
        }
        Sleep(10);
    }
    return count;
}

} // namespace

TEST_CASE("the key is held while registered and free after")
{
    std::string error;
    CHECK(hotkey::registerToggle(error));
    CHECK(!otherThreadCanRegister());
    hotkey::unregisterToggle();
    CHECK(otherThreadCanRegister());
    // Registering again after giving it up works.
    CHECK(hotkey::registerToggle(error));
    hotkey::unregisterToggle();
}

TEST_CASE("a key another program holds is refused with a reason")
{
    HANDLE registered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread other([&] {
        RegisterHotKey(nullptr, 7, MOD_CONTROL | MOD_ALT, 'V');
        SetEvent(registered);
        WaitForSingleObject(release, 10000);
        UnregisterHotKey(nullptr, 7);
    });
    WaitForSingleObject(registered, 10000);
    std::string error;
    CHECK(!hotkey::registerToggle(error));
    CHECK(error == "Ctrl+Alt+V is taken by another program");
    SetEvent(release);
    other.join();
    CloseHandle(registered);
    CloseHandle(release);
    CHECK(hotkey::registerToggle(error));
    hotkey::unregisterToggle();
}

TEST_CASE("pressing Ctrl+Alt+V posts one toggle to the thread")
{
    std::string error;
    CHECK(hotkey::registerToggle(error));
    pressCtrlAltV();
    CHECK(togglesWithin(1500) == 1);
    hotkey::unregisterToggle();
    pressCtrlAltV();
    CHECK(togglesWithin(500) == 0);
}

MINI_MAIN()

/*
 * Tests the Ctrl+Alt+V toggle key through the system hot key table. Whether another thread can
 * take the same combination shows whether the key is held, and a held combination must be refused
 * with a readable reason. A synthesized key press must reach the callback through this thread's
 * message loop, once while registered and not after.
 */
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
        // With no window, id 7 goes to this thread's queue, and the call fails while any thread
        // already holds Ctrl+Alt+V.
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
        // Presses fill in[0..2] forward and releases fill in[3..5] backward, so V is let go first
        // and Ctrl last.
        in[5 - i].type = INPUT_KEYBOARD;
        in[5 - i].ki.wVk = keys[i];
        in[5 - i].ki.dwFlags = KEYEVENTF_KEYUP;
    }
    SendInput(6, in, sizeof(INPUT));
}

// Runs this thread's messages for `ms`, as a message loop would.
void pumpFor(DWORD ms)
{
    // Each pass drains the queue and sleeps 10 ms, so 1500 ms gives about 150 passes for the press
    // to arrive.
    const DWORD end = GetTickCount() + ms;
    while (GetTickCount() < end) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        Sleep(10);
    }
}

} // namespace

TEST_CASE("the key is held while registered and free after")
{
    hotkey::ToggleKey key([] {});
    std::string error;
    CHECK(key.registerKey(error));
    CHECK(key.isRegistered());
    CHECK(!otherThreadCanRegister());
    key.unregisterKey();
    CHECK(!key.isRegistered());
    CHECK(otherThreadCanRegister());
    // Registering again after giving it up works, and the key goes with its object.
    CHECK(key.registerKey(error));
    {
        hotkey::ToggleKey second([] {});
        // A second object cannot take the combination while the first still holds it.
        CHECK(!second.registerKey(error));
    }
}

TEST_CASE("a key another program holds is refused with a reason")
{
    // Manual-reset events keep their signal, and the 10 second waits stop a stuck thread from
    // hanging the test.
    HANDLE registered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread other([&] {
        RegisterHotKey(nullptr, 7, MOD_CONTROL | MOD_ALT, 'V');
        SetEvent(registered);
        WaitForSingleObject(release, 10000);
        UnregisterHotKey(nullptr, 7);
    });
    WaitForSingleObject(registered, 10000);
    hotkey::ToggleKey key([] {});
    std::string error;
    CHECK(!key.registerKey(error));
    CHECK(error == "Ctrl+Alt+V is taken by another program");
    SetEvent(release);
    other.join();
    CloseHandle(registered);
    CloseHandle(release);
    // Once the other thread has let go, the same object can register.
    CHECK(key.registerKey(error));
}

TEST_CASE("pressing Ctrl+Alt+V reaches the key once through the message loop")
{
    int presses = 0;
    hotkey::ToggleKey key([&presses] { ++presses; });
    std::string error;
    CHECK(key.registerKey(error));
    pressCtrlAltV();
    // The press arrives as a queued message, so only pumping delivers it; after unregistering, a
    // second press must not count.
    pumpFor(1500);
    CHECK(presses == 1);
    key.unregisterKey();
    pressCtrlAltV();
    pumpFor(500);
    CHECK(presses == 1);
}

MINI_MAIN()

#pragma once
// The system-wide Ctrl+Alt+V through RegisterHotKey. No Qt here: the file is also built
// by the mingw cross build and tested under Wine.

#include <windows.h>

#include <functional>
#include <string>

namespace kivo::hotkey {

// The id of WM_HOTKEY messages of the toggle key (an application's ids are below 0xC000).
constexpr int kToggleId = 0x4B56;

// Ctrl+Alt+V for a hidden message window of its own: a key-down (without auto-repeat)
// reaches `onPress` through whatever message loop the thread runs, Qt's or the host
// program's own.
class ToggleKey {
public:
    explicit ToggleKey(std::function<void()> onPress);
    ~ToggleKey();
    ToggleKey(const ToggleKey &) = delete;
    ToggleKey &operator=(const ToggleKey &) = delete;

    // False, with `error`, when the key cannot be had, for example because another program
    // holds it; `error` reads as a sentence about the key.
    bool registerKey(std::string &error);
    // Gives the key up again; harmless when it is not held.
    void unregisterKey();
    bool isRegistered() const { return m_registered; }

private:
    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

    std::function<void()> m_onPress;
    HWND m_window = nullptr;
    bool m_registered = false;
};

} // namespace kivo::hotkey

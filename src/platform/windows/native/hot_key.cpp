/*
 * Serves the toggle key through a hidden message-only window. The constructor registers the window
 * class, creates the window and stores the object's address in the window's user data. registerKey
 * binds Ctrl+Alt+V to that window, and the static procedure turns WM_HOTKEY with the toggle id
 * into a call of onPress. WM_HOTKEY is posted to the thread that created the window, so that
 * thread's message loop must run. The destructor gives the key up before it destroys the window.
 */
#include "platform/windows/native/hot_key.h"

namespace kivo::hotkey {

namespace {
const wchar_t kClassName[] = L"KivoVpnHotKeyWindow";
} // namespace

ToggleKey::ToggleKey(std::function<void()> onPress) : m_onPress(std::move(onPress))
{
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = procedure;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = kClassName;
    RegisterClassW(&windowClass); // fails harmlessly when an earlier key registered it
    // HWND_MESSAGE makes the window invisible and keeps broadcast messages away from it; on
    // failure m_window stays null and registerKey reports it.
    m_window = CreateWindowExW(0, kClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, windowClass.hInstance, nullptr);
    // Messages sent while the window was being created found no user data, which is why the
    // procedure checks for null.
    if (m_window)
        SetWindowLongPtrW(m_window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

ToggleKey::~ToggleKey()
{
    // The key is bound to the window handle, so it is released while that handle still exists.
    unregisterKey();
    if (m_window)
        DestroyWindow(m_window);
}

bool ToggleKey::registerKey(std::string &error)
{
    if (m_registered)
        return true;
    if (!m_window) {
        error = "Ctrl+Alt+V is not available: no window for its messages (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    // MOD_NOREPEAT: holding the keys down gives one press, not a stream of them.
    if (RegisterHotKey(m_window, kToggleId, MOD_CONTROL | MOD_ALT | MOD_NOREPEAT, 'V')) {
        m_registered = true;
        return true;
    }
    const DWORD code = GetLastError();
    error = code == ERROR_HOTKEY_ALREADY_REGISTERED ? std::string("Ctrl+Alt+V is taken by another program")
                                                     : "Ctrl+Alt+V is not available: RegisterHotKey failed (error " + std::to_string(code) + ")";
    return false;
}

void ToggleKey::unregisterKey()
{
    if (!m_registered)
        return;
    UnregisterHotKey(m_window, kToggleId);
    m_registered = false;
}

LRESULT CALLBACK ToggleKey::procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    // Every other message, and any other hot-key id, goes to DefWindowProcW.
    if (message == WM_HOTKEY && wparam == WPARAM(kToggleId)) {
        if (auto *self = reinterpret_cast<ToggleKey *>(GetWindowLongPtrW(window, GWLP_USERDATA)); self && self->m_onPress)
            self->m_onPress();
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

} // namespace kivo::hotkey

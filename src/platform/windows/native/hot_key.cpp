#include "platform/windows/native/hot_key.h"

#include <windows.h>

namespace kivo::hotkey {

bool registerToggle(std::string &error)
{
    if (RegisterHotKey(nullptr, kToggleId, MOD_CONTROL | MOD_ALT | MOD_NOREPEAT, 'V'))
        return true;
    const DWORD code = GetLastError();
    error = code == ERROR_HOTKEY_ALREADY_REGISTERED ? std::string("Ctrl+Alt+V is taken by another program")
                                                     : "Ctrl+Alt+V is not available: RegisterHotKey failed (error " + std::to_string(code) + ")";
    return false;
}

void unregisterToggle()
{
    UnregisterHotKey(nullptr, kToggleId);
}

bool isToggle(unsigned int message, std::uintptr_t wParam)
{
    return message == WM_HOTKEY && wParam == std::uintptr_t(kToggleId);
}

} // namespace kivo::hotkey

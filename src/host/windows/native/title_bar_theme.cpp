/*
 * Reads the app colour setting from the current user's registry and turns the window's DWM dark
 * title bar on when it is 0. Both outside calls go through a replaceable table so that tests can
 * intercept them.
 */
#include "host/windows/native/title_bar_theme.h"

#include <dwmapi.h>

namespace kivo::host {

const wchar_t kPersonalizeKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
const wchar_t kAppsUseLightTheme[] = L"AppsUseLightTheme";

namespace {
// Older SDK headers lack the name; the value is fixed by Windows.
constexpr DWORD kUseImmersiveDarkMode = 20;
} // namespace

bool ReadAppsUseLightTheme(DWORD &value)
{
    DWORD size = sizeof(value);
    return RegGetValueW(HKEY_CURRENT_USER, kPersonalizeKey, kAppsUseLightTheme, RRF_RT_REG_DWORD, nullptr, &value,
                        &size) == ERROR_SUCCESS;
}

void SetDarkTitleBar(HWND window, BOOL dark)
{
    DwmSetWindowAttribute(window, kUseImmersiveDarkMode, &dark, sizeof(dark));
}

TitleBarThemeCalls &titleBarThemeCalls()
{
    // A function-local static built on first use and shared by every caller, so a test that
    // overwrites its members changes every later ApplyTitleBarTheme call.
    static TitleBarThemeCalls calls{ReadAppsUseLightTheme, SetDarkTitleBar};
    return calls;
}

void ApplyTitleBarTheme(HWND window)
{
    const TitleBarThemeCalls &calls = titleBarThemeCalls();
    DWORD light = 0;
    if (!calls.readAppsUseLightTheme(light))
        return;
    calls.setDarkTitleBar(window, light == 0 ? TRUE : FALSE);
}

} // namespace kivo::host

#pragma once
// The title bar follows the Windows app colour setting (light or dark).

#include <windows.h>

namespace kivo::host {

extern const wchar_t kPersonalizeKey[];
extern const wchar_t kAppsUseLightTheme[];

// The two outside calls, replaceable so that a test can see what reaches the title bar.
struct TitleBarThemeCalls {
    // Reads "AppsUseLightTheme" as a REG_DWORD; false when missing or of another type.
    bool (*readAppsUseLightTheme)(DWORD &value);
    // Hands the dark-mode flag to the window's title bar.
    void (*setDarkTitleBar)(HWND window, BOOL dark);
};

// The process-wide calls, the real registry and DWM unless a test replaced them.
TitleBarThemeCalls &titleBarThemeCalls();

bool ReadAppsUseLightTheme(DWORD &value);
void SetDarkTitleBar(HWND window, BOOL dark);

// Dark title bar exactly when the setting is 0; an unreadable setting leaves the title bar
// as the system draws it.
void ApplyTitleBarTheme(HWND window);

} // namespace kivo::host

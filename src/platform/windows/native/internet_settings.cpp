/*
 * Sends the two WinINet notices in order, each with no handle and no data. A failure of the first
 * does not stop the second. Each failure adds its option name and error code to the returned text,
 * joined by "; ".
 */
#include "platform/windows/native/internet_settings.h"

#include <windows.h>
#include <wininet.h>

namespace winsys {

std::wstring notifyInternetSettingsChanged()
{
    const struct {
        DWORD option;
        const wchar_t *name;
    } notices[] = {{INTERNET_OPTION_SETTINGS_CHANGED, L"INTERNET_OPTION_SETTINGS_CHANGED"},
                   {INTERNET_OPTION_REFRESH, L"INTERNET_OPTION_REFRESH"}};
    std::wstring failed;
    for (const auto &n : notices) {
        if (!InternetSetOptionW(nullptr, n.option, nullptr, 0)) {
            if (!failed.empty())
                failed += L"; ";
            failed += std::wstring(n.name) + L" failed with error " + std::to_wstring(GetLastError());
        }
    }
    return failed;
}

} // namespace winsys

// Telling the running programs of a proxy change: WinINet takes the settings-changed
// notification. Wine's WinINet knows the refresh notification only on a handle of its own
// and refuses it without one (ERROR_INTERNET_INCORRECT_HANDLE_TYPE), where Windows takes
// it; that refusal is reported, and nothing else may fail.
#include "mini_test.h"

#include "platform/windows/native/internet_settings.h"

#include <cwchar>

TEST_CASE("the settings-changed and refresh notifications are sent")
{
    const std::wstring failed = winsys::notifyInternetSettingsChanged();
    if (!failed.empty())
        std::wprintf(L"%ls\n", failed.c_str());
    CHECK(failed.empty() || failed == L"INTERNET_OPTION_REFRESH failed with error 12018");
}

MINI_MAIN()

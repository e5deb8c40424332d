// Telling the running programs of a proxy change: both WinINet notifications are taken.
#include "mini_test.h"

#include "platform/windows/native/internet_settings.h"

TEST_CASE("the settings-changed and refresh notifications are sent")
{
    const std::wstring failed = winsys::notifyInternetSettingsChanged();
    CHECK(failed.empty());
}

MINI_MAIN()

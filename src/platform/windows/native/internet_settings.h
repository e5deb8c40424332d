#pragma once
// Telling the running programs that the Internet Settings changed, without Qt.

#include <string>

namespace winsys {

// WinINet's settings-changed and then its refresh notification, as the Internet Options
// dialog sends them after it wrote the proxy values, so that running programs read their
// proxy again. Empty when both were sent; otherwise what failed, with Windows' error code.
std::wstring notifyInternetSettingsChanged();

} // namespace winsys

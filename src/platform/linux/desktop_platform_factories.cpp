/*
 * Picks the Linux implementations behind the platform factories: an XCB hot key, XDG autostart
 * entries and a folder share.
 */
#include "platform/display.h"
#include "platform/global_hot_key.h"
#include "platform/launch_at_startup.h"
#include "platform/linux/folder_share.h"
#include "platform/linux/xcb_global_hot_key.h"
#include "platform/linux/xdg_launch_at_startup.h"
#include "platform/share.h"

#include <xcb/xcb.h>

namespace kivo {

std::unique_ptr<GlobalHotKey> createGlobalHotKey()
{
    return std::make_unique<XcbGlobalHotKey>();
}

std::unique_ptr<LaunchAtStartup> createLaunchAtStartup()
{
    return std::make_unique<XdgLaunchAtStartup>();
}

// Opens a test connection to the default X display and drops it again; true only when it connected
// without error. xcb_connect returns a connection to free even on error, so it is disconnected
// either way.
bool x11DisplayAnswers()
{
    xcb_connection_t *c = xcb_connect(nullptr, nullptr);
    const bool ok = xcb_connection_has_error(c) == 0;
    xcb_disconnect(c);
    return ok;
}

std::unique_ptr<Share> createShare()
{
    return std::make_unique<FolderShare>();
}

} // namespace kivo

#include "platform/global_hot_key.h"
#include "platform/launch_at_startup.h"
#include "platform/linux/folder_share.h"
#include "platform/linux/xcb_global_hot_key.h"
#include "platform/linux/xdg_launch_at_startup.h"
#include "platform/share.h"

namespace kivo {

std::unique_ptr<GlobalHotKey> createGlobalHotKey()
{
    return std::make_unique<XcbGlobalHotKey>();
}

std::unique_ptr<LaunchAtStartup> createLaunchAtStartup()
{
    return std::make_unique<XdgLaunchAtStartup>();
}

std::unique_ptr<Share> createShare()
{
    return std::make_unique<FolderShare>();
}

} // namespace kivo

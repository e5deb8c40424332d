/*
 * Windows factories for the desktop services: each call returns a new Windows implementation of
 * the global hot key, launch at start-up or share interface.
 */
#include "platform/global_hot_key.h"
#include "platform/launch_at_startup.h"
#include "platform/share.h"
#include "platform/windows/explorer_share.h"
#include "platform/windows/registry_launch_at_startup.h"
#include "platform/windows/win_global_hot_key.h"

namespace kivo {

std::unique_ptr<GlobalHotKey> createGlobalHotKey()
{
    return std::make_unique<WinGlobalHotKey>();
}

std::unique_ptr<LaunchAtStartup> createLaunchAtStartup()
{
    return std::make_unique<RegistryLaunchAtStartup>();
}

std::unique_ptr<Share> createShare()
{
    return std::make_unique<ExplorerShare>();
}

} // namespace kivo

#pragma once
// The platform facilities that the app reaches through the UI engine, in the order in
// which they are registered with it. The backend core comes after the document database
// and authentication, which it sets up at app start.

#include <array>
#include <functional>

namespace kivo::host {

enum class NativePlugin {
    DocumentDatabase,
    Connectivity,
    Authentication,
    BackendCore,
    SecureStorage,
    HotKey,
    ScreenInformation,
    Share,
    Tray,
    UrlLauncher,
    WindowManager,
};

struct NativePluginEntry {
    NativePlugin plugin;
    const char *registrationName;
};

inline constexpr std::array<NativePluginEntry, 11> kNativePlugins{{
    {NativePlugin::DocumentDatabase, "document_database"},
    {NativePlugin::Connectivity, "connectivity"},
    {NativePlugin::Authentication, "authentication"},
    {NativePlugin::BackendCore, "backend_core"},
    {NativePlugin::SecureStorage, "secure_storage"},
    {NativePlugin::HotKey, "hot_key"},
    {NativePlugin::ScreenInformation, "screen_information"},
    {NativePlugin::Share, "share"},
    {NativePlugin::Tray, "tray"},
    {NativePlugin::UrlLauncher, "url_launcher"},
    {NativePlugin::WindowManager, "window_manager"},
}};

// Calls `registrar` once for every plug-in, in the order above; the registrar fetches the
// engine's registrar for the name and runs the plug-in's registration function.
void RegisterNativePlugins(const std::function<void(const NativePluginEntry &)> &registrar);

} // namespace kivo::host

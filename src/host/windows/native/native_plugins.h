#pragma once
// The platform facilities that the app reaches through the UI engine, in the order in
// which they are registered with it. The backend core comes after the document database
// and authentication, which it sets up at app start.

#include "host/windows/native/engine_client.h"

#include <array>

// Each plug-in's registration function, defined by the plug-in (host/windows/plugins.cpp
// in the program). The program exports the three backend ones by name.
extern "C" {
__declspec(dllexport) void DocumentDatabasePluginRegisterWithRegistrar(kivo::host::PluginRegistrar *registrar);
void ConnectivityPluginRegisterWithRegistrar(kivo::host::PluginRegistrar *registrar);
__declspec(dllexport) void AuthenticationPluginRegisterWithRegistrar(kivo::host::PluginRegistrar *registrar);
__declspec(dllexport) void BackendCorePluginRegisterWithRegistrar(kivo::host::PluginRegistrar *registrar);
void SecureStoragePluginRegisterWithRegistrar(kivo::host::PluginRegistrar *registrar);
void HotKeyPluginRegisterWithRegistrar(kivo::host::PluginRegistrar *registrar);
void ScreenInformationPluginRegisterWithRegistrar(kivo::host::PluginRegistrar *registrar);
void SharePluginRegisterWithRegistrar(kivo::host::PluginRegistrar *registrar);
void TrayPluginRegisterWithRegistrar(kivo::host::PluginRegistrar *registrar);
void UrlLauncherPluginRegisterWithRegistrar(kivo::host::PluginRegistrar *registrar);
void WindowManagerPluginRegisterWithRegistrar(kivo::host::PluginRegistrar *registrar);
}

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

using PluginRegistration = void (*)(PluginRegistrar *registrar);

struct NativePluginEntry {
    NativePlugin plugin;
    const char *registrationName;
    PluginRegistration registerWith;
};

inline constexpr std::array<NativePluginEntry, 11> kNativePlugins{{
    {NativePlugin::DocumentDatabase, "document_database", DocumentDatabasePluginRegisterWithRegistrar},
    {NativePlugin::Connectivity, "connectivity", ConnectivityPluginRegisterWithRegistrar},
    {NativePlugin::Authentication, "authentication", AuthenticationPluginRegisterWithRegistrar},
    {NativePlugin::BackendCore, "backend_core", BackendCorePluginRegisterWithRegistrar},
    {NativePlugin::SecureStorage, "secure_storage", SecureStoragePluginRegisterWithRegistrar},
    {NativePlugin::HotKey, "hot_key", HotKeyPluginRegisterWithRegistrar},
    {NativePlugin::ScreenInformation, "screen_information", ScreenInformationPluginRegisterWithRegistrar},
    {NativePlugin::Share, "share", SharePluginRegisterWithRegistrar},
    {NativePlugin::Tray, "tray", TrayPluginRegisterWithRegistrar},
    {NativePlugin::UrlLauncher, "url_launcher", UrlLauncherPluginRegisterWithRegistrar},
    {NativePlugin::WindowManager, "window_manager", WindowManagerPluginRegisterWithRegistrar},
}};

// Registers every plug-in with `engine`, in the order above: each gets the engine's
// registrar for its name.
void RegisterNativePlugins(Engine *engine);

} // namespace kivo::host

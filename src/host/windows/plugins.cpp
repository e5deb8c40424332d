// The native plug-ins the host registers with the engine. The app's facilities are linked
// into the program and made by the app itself (the backend's REST clients, the DPAPI
// settings store, the hot key with its own message window, the tray, the share, the URL
// launcher): their plug-ins need nothing from the engine. The window manager's does: it
// manages the host's top-level window around the engine's view.
#include "host/windows/host_window_manager.h"
#include "host/windows/native/native_plugins.h"
#include "host/windows/qt_engine.h"

using kivo::host::PluginRegistrar;

extern "C" {

void DocumentDatabasePluginRegisterWithRegistrar(PluginRegistrar *) {}
void ConnectivityPluginRegisterWithRegistrar(PluginRegistrar *) {}
void AuthenticationPluginRegisterWithRegistrar(PluginRegistrar *) {}
void BackendCorePluginRegisterWithRegistrar(PluginRegistrar *) {}
void SecureStoragePluginRegisterWithRegistrar(PluginRegistrar *) {}
void HotKeyPluginRegisterWithRegistrar(PluginRegistrar *) {}
void ScreenInformationPluginRegisterWithRegistrar(PluginRegistrar *) {}
void SharePluginRegisterWithRegistrar(PluginRegistrar *) {}
void TrayPluginRegisterWithRegistrar(PluginRegistrar *) {}
void UrlLauncherPluginRegisterWithRegistrar(PluginRegistrar *) {}

void WindowManagerPluginRegisterWithRegistrar(PluginRegistrar *registrar)
{
    static_cast<kivo::host::QtPluginRegistrar *>(registrar)->engine().setWindowManagerFactory(
        [](kivo::MainWindow *window, kivo::host::QtEngine &engine) -> std::unique_ptr<kivo::WindowControl> {
            auto manager = std::make_unique<kivo::host::HostWindowManager>(window, engine);
            manager->prepareAndShow();
            return manager;
        });
}

}

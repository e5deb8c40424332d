#include "host/windows/native/native_plugins.h"

namespace kivo::host {

void RegisterNativePlugins(const std::function<void(const NativePluginEntry &)> &registrar)
{
    for (const NativePluginEntry &entry : kNativePlugins)
        registrar(entry);
}

} // namespace kivo::host

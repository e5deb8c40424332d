/*
 * Registers each entry of kNativePlugins with the engine, in table order, through the registrar
 * for its name.
 */
#include "host/windows/native/native_plugins.h"

namespace kivo::host {

void RegisterNativePlugins(Engine *engine)
{
    for (const NativePluginEntry &entry : kNativePlugins)
        entry.registerWith(engine->GetRegistrarForPlugin(entry.registrationName));
}

} // namespace kivo::host

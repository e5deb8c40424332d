/*
 * Runs the host from start to exit: console and COM first, then the engine project with this
 * process's arguments, the window, and a message loop that ends when the closed window posts its
 * quit message.
 */
#include "host/windows/native/host_main.h"

#include "host/windows/native/command_line.h"
#include "host/windows/native/console.h"
#include "host/windows/native/host_window.h"

#include <objbase.h>

#include <memory>

namespace kivo::host {

int RunHost()
{
    PrepareConsole(ResyncOutputStreams);
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

    EngineProject project(L"data");
    project.entrypointArguments = CommandLineArgumentsUtf8();

    auto window = std::make_unique<HostWindow>(project);
    if (!window->Open(L"kivo_vpn", 10, 10, 1280, 720)) {
        window.reset();
        return 1;
    }
    window->SetQuitWhenClosed(true);

    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }

    CoUninitialize();
    window.reset();
    return 0;
}

} // namespace kivo::host

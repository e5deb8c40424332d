// The Windows program's entry point: the host's run, with the window and the engine.
#include "host/windows/native/host_main.h"

#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    return kivo::host::RunHost();
}

/*
 * Gives this GUI program somewhere to print. PrepareConsole first tries the console of the process
 * that started it, and only under a debugger falls back to OpenDebugConsole. That function creates
 * a console, reopens the C standard streams on it, and then lets the engine pick them up again.
 */
#include "host/windows/native/console.h"

#include <windows.h>

#include <cstdio>
#include <io.h>
#include <iostream>

namespace kivo::host {

void OpenDebugConsole(void (*resyncEngineStreams)())
{
    if (!AllocConsole())
        return;
    FILE *reopened = nullptr;
    if (freopen_s(&reopened, "CONOUT$", "w", stdout) != 0)
        _dup2(_fileno(stdout), 1);
    // Error output follows standard output when the console cannot take it directly.
    if (freopen_s(&reopened, "CONOUT$", "w", stderr) != 0)
        _dup2(_fileno(stdout), 2);
    // Keeps the C++ iostreams tied to the reopened C streams, so std::cout writes reach the new
    // console as well.
    std::ios::sync_with_stdio(true);
    if (resyncEngineStreams)
        resyncEngineStreams();
}

ConsoleOutcome PrepareConsole(void (*resyncEngineStreams)())
{
    if (AttachConsole(ATTACH_PARENT_PROCESS))
        return ConsoleOutcome::AttachedToParent;
    if (!IsDebuggerPresent())
        return ConsoleOutcome::None;
    OpenDebugConsole(resyncEngineStreams);
    return ConsoleOutcome::OpenedForDebugger;
}

} // namespace kivo::host

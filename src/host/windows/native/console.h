#pragma once
// The host program is a GUI program: it has a console only when started from one, or
// under a debugger, where output is worth seeing.

namespace kivo::host {

enum class ConsoleOutcome { AttachedToParent, OpenedForDebugger, None };

// Attaches to the console of the process that started this one; without one, and only under
// a debugger, opens a console of its own. `resyncEngineStreams` (may be null) lets the UI
// engine pick up the reopened standard streams.
ConsoleOutcome PrepareConsole(void (*resyncEngineStreams)());

// Creates a console and points standard output and error at it.
void OpenDebugConsole(void (*resyncEngineStreams)());

} // namespace kivo::host

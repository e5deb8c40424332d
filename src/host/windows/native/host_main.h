#pragma once
// The host program's run, from the process start to its exit code: the console, COM, the
// engine project, the window with the engine inside and the message loop.

namespace kivo::host {

// 0 after the window was destroyed, 1 when it could not be opened (no message loop then).
int RunHost();

} // namespace kivo::host

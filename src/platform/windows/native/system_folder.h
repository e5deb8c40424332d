#pragma once
// The Windows system folder, without Qt.

#include <string>

namespace winsys {

// The full path of `fileName` in the system folder (C:\Windows\System32\reg.exe):
// started by a bare name, a tool is also looked for beside the program and in the working
// folder. Empty when the system folder is unknown.
std::wstring systemProgram(const std::wstring &fileName);

} // namespace winsys

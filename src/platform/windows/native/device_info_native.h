#pragma once
// The Windows device information: the machine id of the SQM client and the computer
// name. No Qt here: built by the mingw cross build too and tested under Wine.

#include <string>

namespace kivo::windevice {

// HKLM\SOFTWARE\Microsoft\SQMClient "MachineId" in the 64-bit view, e.g.
// "{8F3B...-...}". False (and `error`) when it is missing or unreadable.
bool machineId(std::wstring &id, std::string &error);

// The computer's fully qualified DNS name (the plain host name when it has no domain).
bool computerName(std::wstring &name, std::string &error);

} // namespace kivo::windevice

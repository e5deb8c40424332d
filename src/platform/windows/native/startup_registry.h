#pragma once
// Launch at start-up for the current user: the Run value and Explorer's own switch for
// it (StartupApproved) under HKEY_CURRENT_USER. No Qt here: the file is also built by
// the mingw cross build and tested under Wine.

#include <string>

namespace kivo::startup {

extern const wchar_t kRunKey[];
extern const wchar_t kApprovedKey[];

// What the Run value holds for `exePath`: the path in double quotes, so that a path with
// blanks cannot be read as a shorter program path ("C:\Program.exe").
std::wstring runCommand(const std::wstring &exePath);

// Writes the Run value and marks the entry approved (12 bytes: 2, then eleven 0).
bool enable(const std::wstring &name, const std::wstring &exePath, std::string &error);
// Deletes both values; values that are not there are no failure.
bool disable(const std::wstring &name, std::string &error);
// `enabled`: the Run value names `exePath` (with or without quotes) and the approval value
// is absent, shorter than 2 bytes or has bit 0 of its first byte clear (bit 0 set is
// "disabled" in Task Manager). False, with `error`, only when the registry cannot be read.
bool isEnabled(const std::wstring &name, const std::wstring &exePath, bool &enabled, std::string &error);

} // namespace kivo::startup

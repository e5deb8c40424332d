#pragma once
// The host program's command line as UTF-8 texts for the app. No Qt here: built by the
// mingw cross build and tested under Wine on its own.

#include <string>
#include <vector>

namespace kivo::host {

// UTF-8 form of a zero-terminated wide text; empty for null, for an empty text and for a
// text that is not valid UTF-16 (an unpaired surrogate).
std::string WideToUtf8(const wchar_t *text);

// The arguments of `commandLine` after the program name, split the way Windows splits
// them. An argument that cannot be converted stays in its place as an empty text.
std::vector<std::string> ArgumentsUtf8(const wchar_t *commandLine);

// The same for this process's own command line.
std::vector<std::string> CommandLineArgumentsUtf8();

} // namespace kivo::host

#include "host/windows/native/command_line.h"

#include <windows.h>
#include <shellapi.h>

namespace kivo::host {

std::string WideToUtf8(const wchar_t *text)
{
    if (!text)
        return {};
    // The sizing call counts the terminating zero; WC_ERR_INVALID_CHARS makes an unpaired
    // surrogate fail instead of turning into U+FFFD.
    const int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1)
        return {};
    std::string result(size - 1, '\0');
    const int inputLength = int(wcslen(text));
    const int written = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, inputLength, result.data(),
                                            int(result.size()), nullptr, nullptr);
    if (written == 0)
        return {};
    return result;
}

std::vector<std::string> ArgumentsUtf8(const wchar_t *commandLine)
{
    int count = 0;
    wchar_t **arguments = CommandLineToArgvW(commandLine, &count);
    if (!arguments)
        return {};
    std::vector<std::string> result;
    // Index 0 is the program itself: the app never sees its own path as an argument.
    for (int i = 1; i < count; ++i)
        result.push_back(WideToUtf8(arguments[i]));
    LocalFree(arguments);
    return result;
}

std::vector<std::string> CommandLineArgumentsUtf8()
{
    return ArgumentsUtf8(GetCommandLineW());
}

} // namespace kivo::host

/*
 * Tests the Windows command-line helpers: wide-to-UTF-8 conversion, splitting a given command line
 * into the arguments after the program path, and reading the running process's own arguments. The
 * first two tests run fixed rows and print a row's result only when it differs, just before the
 * failing check. The third test starts this same executable again with kChildSwitch. In the child,
 * main sees that switch and prints each argument hex-encoded instead of running the tests, and the
 * parent reads the lines back through a pipe and decodes them.
 */
#include "mini_test.h"
#include "host/windows/native/command_line.h"

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace host = kivo::host;
using Args = std::vector<std::string>;

namespace {

// The child is recognized by this switch in main, so the two strings must match; every child row
// expects it as the first argument.
const wchar_t kChildSwitch[] = L"--print-arguments";

void printRow(const char *what, const Args &got)
{
    std::printf("  row \"%s\": got %zu arguments:", what, got.size());
    for (const std::string &a : got)
        std::printf(" [%s]", a.c_str());
    std::printf("\n");
}

// In the child: one line per argument, each byte as two hex digits, so that empty texts and
// blanks survive the pipe unchanged.
int printArguments()
{
    for (const std::string &a : host::CommandLineArgumentsUtf8()) {
        std::printf("=");
        for (unsigned char c : a)
            std::printf("%02x", c);
        std::printf("\n");
    }
    std::fflush(stdout);
    return 0;
}

// Turns each pair of hex digits back into a byte and drops a trailing odd digit, e.g. "6162" gives
// "ab" and "616" gives "a". An empty line gives an empty string, which is how an empty argument
// comes back.
std::string unhex(const std::string &line)
{
    std::string out;
    for (size_t i = 0; i + 1 < line.size(); i += 2)
        out.push_back(char(std::stoi(line.substr(i, 2), nullptr, 16)));
    return out;
}

// Starts this test program again with `tail` after the program path and reads back the
// arguments the child saw through its own process command line.
bool argumentsOfChild(const std::wstring &tail, Args &args)
{
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    // The path is quoted so that a path with blanks stays one token, and the child then reports
    // only what `tail` holds.
    std::wstring commandLine = L"\"" + std::wstring(self) + L"\" " + tail;

    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0))
        return false;
    // Only the write end is inherited, so the child holds no reading handle.
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = writeEnd;
    si.hStdError = writeEnd;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION pi{};
    const BOOL started = CreateProcessW(self, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    // The parent closes its copy of the write end at once. Otherwise ReadFile below would never
    // see the pipe end and would block after the child exits.
    CloseHandle(writeEnd);
    if (!started) {
        CloseHandle(readEnd);
        return false;
    }
    std::string output;
    char buffer[512];
    DWORD got = 0;
    // Stops on an error or end of pipe, which comes once every write handle, the child's included,
    // is closed.
    while (ReadFile(readEnd, buffer, sizeof(buffer), &got, nullptr) && got > 0)
        output.append(buffer, got);
    CloseHandle(readEnd);
    // The wait comes after draining the pipe, so a child with more output than the pipe buffer
    // cannot stall both processes.
    WaitForSingleObject(pi.hProcess, INFINITE);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);

    args.clear();
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos)
            end = output.size();
        std::string line = output.substr(start, end - start);
        // Strips a carriage return in case the output was written with "\r\n" line ends.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Only lines starting with "=" count, so other text on stdout or stderr is ignored; a bare
        // "=" yields an empty argument.
        if (!line.empty() && line[0] == '=')
            args.push_back(unhex(line.substr(1)));
        start = end + 1;
    }
    return true;
}

} // namespace

TEST_CASE("wide to UTF-8 conversion")
{
    struct Row {
        const char *what;
        const wchar_t *input;
        std::string expected;
    };
    // A null pointer expects an empty result, and a lone surrogate anywhere expects the whole
    // result empty rather than the part before it.
    const std::vector<Row> rows = {
        {"null", nullptr, ""},
        {"empty", L"", ""},
        {"ASCII", L"--minimized", "--minimized"},
        {"Cyrillic", L"\x041F\x0440\x0438\x0432\x0435\x0442", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
        {"surrogate pair", L"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
        {"lone high surrogate", L"ab\xD800" L"cd", ""},
        {"lone low surrogate at the end", L"ab\xDC00", ""},
    };
    for (const Row &row : rows) {
        const std::string got = host::WideToUtf8(row.input);
        if (got != row.expected) {
            std::printf("  row \"%s\": got [%s]\n", row.what, got.c_str());
            CHECK(got == row.expected);
        }
    }
}

TEST_CASE("a command line becomes the arguments after the program")
{
    struct Row {
        const char *what;
        const wchar_t *commandLine;
        Args expected;
    };
    // A lone surrogate empties only its own argument and keeps that argument's place, and a
    // backslash before a quote inside quotes gives a literal quote.
    const std::vector<Row> rows = {
        {"no arguments", L"\"C:\\Program Files\\Kivo VPN\\kivo_vpn.exe\"", {}},
        {"no arguments, trailing blanks", L"kivo_vpn.exe   ", {}},
        {"quoted argument with a blank", L"\"C:\\Program Files\\kivo_vpn.exe\" --minimized \"two words\"",
         {"--minimized", "two words"}},
        {"unpaired surrogate keeps its place",
         L"kivo_vpn.exe first \"bad\xD800text\" last", {"first", "", "last"}},
        {"empty quoted argument", L"kivo_vpn.exe \"\" x", {"", "x"}},
        {"escaped quote", L"kivo_vpn.exe \"say \\\"hi\\\"\"", {"say \"hi\""}},
    };
    for (const Row &row : rows) {
        const Args got = host::ArgumentsUtf8(row.commandLine);
        if (got != row.expected) {
            printRow(row.what, got);
            CHECK(got == row.expected);
        }
    }
}

TEST_CASE("a started program sees its own command line without its path")
{
    struct Row {
        const char *what;
        std::wstring tail;
        Args expected;
    };
    const std::vector<Row> rows = {
        {"only the switch", kChildSwitch, {"--print-arguments"}},
        {"quoted argument with a blank", std::wstring(kChildSwitch) + L" one \"two words\"",
         {"--print-arguments", "one", "two words"}},
        {"unpaired surrogate", std::wstring(kChildSwitch) + L" a \xDBFF b", {"--print-arguments", "a", "", "b"}},
    };
    for (const Row &row : rows) {
        Args got;
        // If the child cannot start, got stays empty, so the row's comparison also fails and its
        // result is printed.
        CHECK(argumentsOfChild(row.tail, got));
        if (got != row.expected) {
            printRow(row.what, got);
            CHECK(got == row.expected);
        }
    }
}

int main(int argc, char **argv)
{
    // argv only chooses the mode; the child's printed arguments come from its own wide command
    // line.
    if (argc > 1 && std::string(argv[1]) == "--print-arguments")
        return printArguments();
    return mini::run();
}

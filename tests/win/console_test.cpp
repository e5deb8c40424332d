#include "mini_test.h"
#include "host/windows/native/console.h"

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace host = kivo::host;

namespace {

// What a started program found, packed into its exit code.
constexpr DWORD kHasConsole = 1;
constexpr DWORD kSharesStarterConsole = 2;
DWORD outcomeBits(host::ConsoleOutcome outcome)
{
    return DWORD(outcome) << 4;
}

bool consoleHolds(DWORD pid)
{
    DWORD pids[64];
    const DWORD count = GetConsoleProcessList(pids, 64);
    for (DWORD i = 0; i < count && i < 64; ++i)
        if (pids[i] == pid)
            return true;
    return false;
}

std::wstring selfPath()
{
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    return self;
}

// Starts this program again with `arguments` and waits for its exit code.
DWORD runSelf(const std::wstring &arguments, DWORD flags)
{
    const std::wstring self = selfPath();
    std::wstring commandLine = L"\"" + self + L"\" " + arguments;
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(self.c_str(), commandLine.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr,
                        &si, &pi))
        return DWORD(-1);
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = DWORD(-1);
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return code;
}

// Without a console of its own, as Windows starts a GUI program.
DWORD runDetached(const std::wstring &arguments)
{
    return runSelf(arguments, DETACHED_PROCESS);
}

// The program under test: what it does with the console, and what it has afterwards.
int prepare(DWORD starterPid)
{
    const bool hadConsole = GetConsoleWindow() != nullptr || GetConsoleProcessList(nullptr, 0) > 0;
    if (hadConsole)
        return 0xFF; // a detached start must come without a console
    const host::ConsoleOutcome outcome = host::PrepareConsole(nullptr);
    DWORD pids[8];
    DWORD code = outcomeBits(outcome);
    if (GetConsoleProcessList(pids, 8) > 0)
        code |= kHasConsole;
    if (consoleHolds(starterPid))
        code |= kSharesStarterConsole;
    return int(code);
}

} // namespace

TEST_CASE("the console comes only from the starting process")
{
    struct Row {
        const char *what;
        bool starterHasConsole;
        DWORD expected;
    };
    const std::vector<Row> rows = {
        {"started from a console: attached to it, no new one", true,
         outcomeBits(host::ConsoleOutcome::AttachedToParent) | kHasConsole | kSharesStarterConsole},
        {"started without a console and no debugger: none", false, outcomeBits(host::ConsoleOutcome::None)},
    };
    for (const Row &row : rows) {
        // The starter is a copy of this program, in a console window of its own or detached.
        const DWORD code = row.starterHasConsole ? runSelf(L"--relay", CREATE_NEW_CONSOLE) : runDetached(L"--relay");
        if (code != row.expected) {
            std::printf("  row \"%s\": got 0x%lx, expected 0x%lx\n", row.what, code, row.expected);
            CHECK(code == row.expected);
        }
    }
}

int main(int argc, char **argv)
{
    if (argc > 2 && std::string(argv[1]) == "--prepare")
        return prepare(DWORD(std::stoul(argv[2])));
    if (argc > 1 && std::string(argv[1]) == "--relay")
        return int(runDetached(L"--prepare " + std::to_wstring(GetCurrentProcessId())));
    return mini::run();
}

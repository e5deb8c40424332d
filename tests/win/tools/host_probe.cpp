// Looks at the Windows program from outside, under Wine, for tst_win_program.
//
//   host_probe run PROGRAM [ARGS...]
//     Starts PROGRAM and reports, one line each:
//       "engine starting: window hidden|visible|missing"  when the engine's platform
//           plug-in (qwindows.dll) loads; PROGRAM is held by the debugger at that moment
//       "window shown" or "window never shown"             within 60 s after that
//     then takes commands on standard input, answering each with one line:
//       geometry        "client WxH view X,Y WxH app X,Y WxH" (view in the client area,
//                       the app's window in the view)
//       resize W H      gives the window a client area of W x H, then as geometry
//       fontchange      sends WM_FONTCHANGE: "sent"
//       close           posts WM_CLOSE: "posted"
//       endsession      the end of the user's session as Windows sends it: WM_QUERYENDSESSION
//                       ("query N", the answer), then WM_ENDSESSION with TRUE, whose
//                       handling may end the program ("ended")
//       visible         "visible 0|1"
//       wait            waits for PROGRAM to end: "exit code N"
//     A PROGRAM that ends early is reported as "exit code N".
//
//   host_probe resources PROGRAM
//     The program file's icon group 101, version strings, manifest and exports, one line each.
#include <windows.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

namespace {

// The class `findHost` matches; other top-level windows of the same process are passed over.
const wchar_t kHostClass[] = L"KivoVpnHostWindow";

struct Found {
    DWORD pid;
    HWND window;
};

// `EnumWindows` callback. Returning `FALSE` stops the enumeration at the first top-level window
// that belongs to the pid and has the host class.
BOOL CALLBACK findHost(HWND window, LPARAM param)
{
    auto *found = reinterpret_cast<Found *>(param);
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    // A class name longer than the buffer is cut short and so never matches.
    wchar_t name[64] = {};
    GetClassNameW(window, name, 64);
    if (pid == found->pid && std::wstring(name) == kHostClass) {
        found->window = window;
        return FALSE;
    }
    return TRUE;
}

HWND hostWindow(DWORD pid)
{
    Found found{pid, nullptr};
    EnumWindows(findHost, reinterpret_cast<LPARAM>(&found));
    // Null while the process has no such window.
    return found.window;
}

void say(const std::string &line)
{
    std::printf("%s\n", line.c_str());
    // Flushed after every line so that a reader on a pipe sees each answer at once.
    std::fflush(stdout);
}

std::string narrow(const std::wstring &text)
{
    // The first call gives the size including the terminator, and the string is sized without it:
    // "abc" gives 4 and a string of 3. The second call writes the terminator into the string's own
    // trailing null.
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string result(size > 0 ? size - 1 : 0, '\0');
    if (size > 1)
        WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, result.data(), size, nullptr, nullptr);
    return result;
}

std::wstring fileName(HANDLE file)
{
    wchar_t path[MAX_PATH * 2] = {};
    // Fails to an empty name. Only the last path component is kept, so prefixes and folders do not
    // matter.
    if (!file || !GetFinalPathNameByHandleW(file, path, MAX_PATH * 2, 0))
        return {};
    std::wstring p(path);
    const size_t slash = p.find_last_of(L"\\/");
    return slash == std::wstring::npos ? p : p.substr(slash + 1);
}

bool sameName(std::wstring a, const wchar_t *b)
{
    // Lowercased so that any capitalization the loader reports matches; `b` must be given in
    // lowercase.
    for (wchar_t &c : a)
        c = wchar_t(towlower(c));
    return a == b;
}

RECT rectIn(HWND child, HWND parent)
{
    RECT r{};
    GetWindowRect(child, &r);
    // Both corners, as two `POINT`s, are mapped from screen to the parent's client coordinates.
    MapWindowPoints(HWND_DESKTOP, parent, reinterpret_cast<POINT *>(&r), 2);
    return r;
}

std::string geometry(HWND host)
{
    RECT client{};
    GetClientRect(host, &client);
    // Only the first child at each level is measured. A missing view or app reports as zeros.
    const HWND view = GetWindow(host, GW_CHILD);
    const HWND app = view ? GetWindow(view, GW_CHILD) : nullptr;
    const RECT v = view ? rectIn(view, host) : RECT{};
    const RECT a = app ? rectIn(app, view) : RECT{};
    char line[160];
    // A client rectangle starts at 0,0, so its right and bottom are the width and height.
    std::snprintf(line, sizeof(line), "client %ldx%ld view %ld,%ld %ldx%ld app %ld,%ld %ldx%ld", client.right,
                  client.bottom, v.left, v.top, v.right - v.left, v.bottom - v.top, a.left, a.top, a.right - a.left,
                  a.bottom - a.top);
    return line;
}

std::string exitLine(HANDLE process)
{
    // Blocks until the program ends.
    WaitForSingleObject(process, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    return "exit code " + std::to_string(code);
}

int run(int argc, wchar_t **argv)
{
    // The program attaches to this console rather than opening one of its own (it sees a
    // debugger), and writes to the standard handles it inherits from here.
    const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    // Only a process with no console at all allocates one. The handles saved above are then put
    // back, so redirected standard handles survive `AllocConsole`.
    if (!GetConsoleWindow() && GetConsoleProcessList(nullptr, 0) == 0 && AllocConsole()) {
        SetStdHandle(STD_INPUT_HANDLE, in);
        SetStdHandle(STD_OUTPUT_HANDLE, out);
        SetStdHandle(STD_ERROR_HANDLE, err);
    }
    // `argv[2]` is the program; it and each later argument are wrapped in double quotes.
    std::wstring commandLine = L"\"" + std::wstring(argv[2]) + L"\"";
    for (int i = 3; i < argc; ++i)
        commandLine += L" \"" + std::wstring(argv[i]) + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    // The program gets no standard input, so this process's own input stays free for commands.
    si.hStdInput = nullptr;
    si.hStdOutput = out;
    si.hStdError = err;
    PROCESS_INFORMATION pi{};
    // `DEBUG_ONLY_THIS_PROCESS` delivers the program's DLL loads to the loop below, but not those
    // of its children. Handle inheritance lets `out` and `err` reach it.
    if (!CreateProcessW(argv[2], commandLine.data(), nullptr, nullptr, TRUE, DEBUG_ONLY_THIS_PROCESS, nullptr,
                        nullptr, &si, &pi)) {
        say("cannot start the program: error " + std::to_string(GetLastError()));
        return 2;
    }
    // Ending the debugging later must not end the program.
    DebugSetProcessKillOnExit(FALSE);

    // Debugged until the engine's platform plug-in loads: the window exists by then and
    // the engine cannot have drawn anything yet.
    bool attached = true;
    while (attached) {
        DEBUG_EVENT event{};
        // Gives up after 120 s without any debug event.
        if (!WaitForDebugEvent(&event, 120000)) {
            say("no debug event");
            return 2;
        }
        DWORD status = DBG_CONTINUE;
        switch (event.dwDebugEventCode) {
        case LOAD_DLL_DEBUG_EVENT:
            // The program stays paused while this event is handled, so the window state read here
            // predates anything the engine does once the plug-in has loaded.
            if (sameName(fileName(event.u.LoadDll.hFile), L"qwindows.dll")) {
                const HWND host = hostWindow(pi.dwProcessId);
                say(std::string("engine starting: window ") + (!host ? "missing" : IsWindowVisible(host) ? "visible" : "hidden"));
                attached = false;
            }
            // The debugger owns the file handles in load and create events and must close them.
            if (event.u.LoadDll.hFile)
                CloseHandle(event.u.LoadDll.hFile);
            break;
        case CREATE_PROCESS_DEBUG_EVENT:
            if (event.u.CreateProcessInfo.hFile)
                CloseHandle(event.u.CreateProcessInfo.hFile);
            break;
        case EXCEPTION_DEBUG_EVENT:
            // The loader's breakpoint is the debugger's; anything else is the program's own.
            if (event.u.Exception.ExceptionRecord.ExceptionCode != EXCEPTION_BREAKPOINT)
                status = DBG_EXCEPTION_NOT_HANDLED;
            break;
        case EXIT_PROCESS_DEBUG_EVENT:
            // Continuing lets the exit finish, so `exitLine` can read the code.
            ContinueDebugEvent(event.dwProcessId, event.dwThreadId, DBG_CONTINUE);
            say("window never shown");
            say(exitLine(pi.hProcess));
            return 0;
        }
        ContinueDebugEvent(event.dwProcessId, event.dwThreadId, status);
    }
    // Detaches; because kill-on-exit is off, the program keeps running.
    DebugActiveProcessStop(pi.dwProcessId);

    HWND host = nullptr;
    // Polls every 20 ms for up to 60 s, stopping early if the program ends.
    const DWORD deadline = GetTickCount() + 60000;
    while (GetTickCount() < deadline && WaitForSingleObject(pi.hProcess, 0) == WAIT_TIMEOUT) {
        host = hostWindow(pi.dwProcessId);
        if (host && IsWindowVisible(host))
            break;
        // A window that exists but is still hidden counts as not shown.
        host = nullptr;
        Sleep(20);
    }
    say(host ? "window shown" : "window never shown");
    if (!host) {
        // An exit line is printed only if the program has ended; one still running without a
        // visible window is left as it is.
        if (WaitForSingleObject(pi.hProcess, 0) == WAIT_OBJECT_0)
            say(exitLine(pi.hProcess));
        return 0;
    }

    std::string command;
    while (std::getline(std::cin, command)) {
        if (command == "geometry") {
            say(geometry(host));
        } else if (command.rfind("resize ", 0) == 0) {
            int width = 0, height = 0;
            // Parses after "resize " (7 characters); a value that cannot be parsed stays 0.
            std::sscanf(command.c_str() + 7, "%d %d", &width, &height);
            RECT r{0, 0, width, height};
            // Turns the wanted client size into a window size for the window's current style,
            // adding the frame and caption.
            AdjustWindowRectEx(&r, DWORD(GetWindowLongPtrW(host, GWL_STYLE)), FALSE,
                               DWORD(GetWindowLongPtrW(host, GWL_EXSTYLE)));
            SetWindowPos(host, nullptr, 0, 0, r.right - r.left, r.bottom - r.top, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
            // The program handles the size change on its own thread: give it until it shows.
            const std::string wanted = "client " + std::to_string(width) + "x" + std::to_string(height);
            const DWORD until = GetTickCount() + 5000;
            // Waits up to 5 s for the geometry to begin with the wanted "client WxH".
            while (GetTickCount() < until && geometry(host).rfind(wanted, 0) != 0)
                Sleep(20);
            say(geometry(host));
        } else if (command == "fontchange") {
            // The 10 s timeout keeps a hung program from blocking the probe.
            SendMessageTimeoutW(host, WM_FONTCHANGE, 0, 0, SMTO_NORMAL, 10000, nullptr);
            say("sent");
        } else if (command == "close") {
            PostMessageW(host, WM_CLOSE, 0, 0);
            say("posted");
        } else if (command == "endsession") {
            DWORD_PTR allowed = 0;
            // `allowed` receives the program's answer and stays 0 if the send times out.
            SendMessageTimeoutW(host, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL, 10000, &allowed);
            say("query " + std::to_string(allowed));
            // `WM_ENDSESSION` with `TRUE` is sent whatever the query answered.
            SendMessageTimeoutW(host, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_NORMAL, 10000, nullptr);
            say("ended");
        } else if (command == "visible") {
            say(std::string("visible ") + (IsWindowVisible(host) ? "1" : "0"));
        } else if (command == "wait") {
            say(exitLine(pi.hProcess));
            // After the program has ended, no further commands are read.
            break;
        } else {
            say("unknown command");
        }
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return 0;
}

BOOL CALLBACK listIcon(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR param)
{
    // Only integer IDs are recorded; icon groups named by strings are skipped.
    if (IS_INTRESOURCE(name))
        reinterpret_cast<std::vector<int> *>(param)->push_back(int(reinterpret_cast<ULONG_PTR>(name)));
    return TRUE;
}

#pragma pack(push, 2)
// One entry of an icon group resource. Packing to 2 bytes places `id` directly after `bytes`, for
// 14 bytes per entry.
struct IconGroupEntry {
    BYTE width, height, colours, reserved;
    WORD planes, bitCount;
    DWORD bytes;
    WORD id;
};
#pragma pack(pop)

int resources(const wchar_t *path)
{
    // Loaded as data only: no code runs, but the resources can be read.
    const HMODULE image = LoadLibraryExW(path, nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (!image) {
        say("cannot load the program file: error " + std::to_string(GetLastError()));
        return 2;
    }
    std::vector<int> groups;
    EnumResourceNamesW(image, RT_GROUP_ICON, listIcon, reinterpret_cast<LONG_PTR>(&groups));
    std::string line = "icon groups:";
    for (int g : groups)
        line += " " + std::to_string(g);
    say(line);
    if (HRSRC group = FindResourceW(image, MAKEINTRESOURCEW(101), RT_GROUP_ICON)) {
        const BYTE *data = static_cast<const BYTE *>(LockResource(LoadResource(image, group)));
        // The group header is three `WORD`s with the count at index 2, so the entries begin at
        // byte 6.
        const WORD count = reinterpret_cast<const WORD *>(data)[2];
        const auto *entries = reinterpret_cast<const IconGroupEntry *>(data + 6);
        for (WORD i = 0; i < count; ++i) {
            const IconGroupEntry &e = entries[i];
            std::string kind = "other";
            if (HRSRC icon = FindResourceW(image, MAKEINTRESOURCEW(e.id), RT_ICON)) {
                const BYTE *bytes = static_cast<const BYTE *>(LockResource(LoadResource(image, icon)));
                // A PNG-compressed image begins with a signature whose bytes 1 to 3 read "PNG";
                // any other image is reported as "other".
                if (SizeofResource(image, icon) > 8 && std::string(reinterpret_cast<const char *>(bytes) + 1, 3) == "PNG")
                    kind = "png";
            }
            // A width or height of 0 in an entry stands for 256.
            say("icon 101: " + std::to_string(e.width ? e.width : 256) + "x" + std::to_string(e.height ? e.height : 256) +
                " " + std::to_string(e.bitCount) + " bits " + kind);
        }
    }
    if (HRSRC manifest = FindResourceW(image, MAKEINTRESOURCEW(1), RT_MANIFEST)) {
        const char *text = static_cast<const char *>(LockResource(LoadResource(image, manifest)));
        // The manifest is not null-terminated, so its length comes from `SizeofResource`. Line
        // breaks become spaces to keep it on one output line.
        std::string m(text, SizeofResource(image, manifest));
        for (char &c : m)
            if (c == '\r' || c == '\n')
                c = ' ';
        say("manifest: " + m);
    }
    FreeLibrary(image);

    DWORD handle = 0;
    // Version information is read from the file by path, independent of the image freed above.
    const DWORD size = GetFileVersionInfoSizeW(path, &handle);
    std::vector<BYTE> info(size);
    if (size && GetFileVersionInfoW(path, 0, size, info.data())) {
        VS_FIXEDFILEINFO *fixed = nullptr;
        UINT length = 0;
        if (VerQueryValueW(info.data(), L"\\", reinterpret_cast<void **>(&fixed), &length) && fixed)
            say("file version " + std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." + std::to_string(HIWORD(fixed->dwFileVersionLS)) +
                "." + std::to_string(LOWORD(fixed->dwFileVersionLS)));
        struct Translation {
            WORD language, codePage;
        } *translation = nullptr;
        // Only the first translation pair is used to build the string queries.
        if (VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void **>(&translation), &length)
            && translation) {
            char t[32];
            std::snprintf(t, sizeof(t), "translation %04x %04x", translation->language, translation->codePage);
            say(t);
            for (const wchar_t *key : {L"CompanyName", L"FileDescription", L"FileVersion", L"InternalName",
                                       L"OriginalFilename", L"ProductName", L"ProductVersion"}) {
                wchar_t query[96];
                // Each query names the language and code page as four hex digits each, followed by
                // the key.
                std::swprintf(query, 96, L"\\StringFileInfo\\%04x%04x\\%ls", translation->language, translation->codePage, key);
                wchar_t *value = nullptr;
                if (VerQueryValueW(info.data(), query, reinterpret_cast<void **>(&value), &length) && value)
                    say(narrow(key) + ": " + narrow(value));
            }
        }
    }

    // `DONT_RESOLVE_DLL_REFERENCES` maps the file without loading its imports, so its export table
    // can be read.
    if (HMODULE program = LoadLibraryExW(path, nullptr, DONT_RESOLVE_DLL_REFERENCES)) {
        for (const char *name : {"DocumentDatabasePluginRegisterWithRegistrar", "AuthenticationPluginRegisterWithRegistrar",
                                 "BackendCorePluginRegisterWithRegistrar"})
            say(std::string("export ") + name + ": " + (GetProcAddress(program, name) ? "yes" : "no"));
        FreeLibrary(program);
    }
    return 0;
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
    // `run` needs at least the program name after the command.
    if (argc >= 3 && std::wstring(argv[1]) == L"run")
        return run(argc, argv);
    if (argc == 3 && std::wstring(argv[1]) == L"resources")
        return resources(argv[2]);
    std::fprintf(stderr, "usage: host_probe run PROGRAM [ARGS...] | host_probe resources PROGRAM\n");
    return 2;
}

#include "mini_test.h"
#include "platform/windows/native/tcp_listeners.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <string>

namespace {

// A listening socket on `address` and a port the system picks; 0 on failure.
unsigned short listenOn(SOCKET &s, const char *address)
{
    s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port stays 0, so `bind` picks a free one and `getsockname` reads it back.
    inet_pton(AF_INET, address, &a.sin_addr);
    int size = sizeof a;
    if (s == INVALID_SOCKET || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(s, 4) != 0
        || getsockname(s, reinterpret_cast<sockaddr *>(&a), &size) != 0)
        return 0;
    // `sin_port` is in network byte order.
    return ntohs(a.sin_port);
}

std::vector<unsigned long> listeners(unsigned short port)
{
    std::vector<unsigned long> pids;
    std::string error;
    CHECK(kivo::wintcp::loopbackListenerPids(port, pids, error));
    return pids;
}

// The process itself, or none where the system names no owner (Wine says 0).
bool ownerIsThisProcess(const std::vector<unsigned long> &pids)
{
    // Exactly one owner is expected, either this process or 0 where Wine reports none.
    return pids.size() == 1 && (pids[0] == GetCurrentProcessId() || pids[0] == 0);
}

bool contains(const std::vector<unsigned long> &v, unsigned long x)
{
    return std::find(v.begin(), v.end(), x) != v.end();
}

} // namespace

TEST_CASE("a listener on the loopback address or on every address is found; another address and a closed port are not")
{
    WSADATA wsa;
    CHECK(WSAStartup(MAKEWORD(2, 2), &wsa) == 0);
    SOCKET loopback, any, other;
    const unsigned short onLoopback = listenOn(loopback, "127.0.0.1");
    const unsigned short onAny = listenOn(any, "0.0.0.0");
    const unsigned short onOther = listenOn(other, "127.0.0.2");
    CHECK(onLoopback != 0 && onAny != 0 && onOther != 0);
    CHECK(ownerIsThisProcess(listeners(onLoopback)));
    CHECK(ownerIsThisProcess(listeners(onAny)));
    CHECK(listeners(onOther).empty());
    closesocket(loopback);
    // Once the socket is closed, the same port must show no listener.
    CHECK(listeners(onLoopback).empty());
    closesocket(any);
    closesocket(other);
    WSACleanup();
}

TEST_CASE("the process tree holds the root and its descendants only")
{
    // Pairs are (process, parent). From root 10: 11 is its child, 12 is 11's child and 14 is 12's
    // child, giving {10, 11, 12, 14}. 4 is 10's parent and 13 is 10's sibling, so both stay out. 0
    // lists itself as its own parent.
    const std::vector<std::pair<unsigned long, unsigned long>> parents{
        {0, 0}, {4, 0}, {10, 4}, {11, 10}, {12, 11}, {13, 4}, {14, 12}};
    std::vector<unsigned long> tree = kivo::wintcp::processTree(10, parents);
    std::sort(tree.begin(), tree.end());
    CHECK((tree == std::vector<unsigned long>{10, 11, 12, 14}));
    // A root that appears nowhere in the table yields just itself.
    CHECK((kivo::wintcp::processTree(99, parents) == std::vector<unsigned long>{99}));
}

TEST_CASE("a child this process starts is in its tree")
{
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    // The child is this same binary with `--wait`, so it is still alive when the table is read.
    std::wstring commandLine = L"\"" + std::wstring(self) + L"\" --wait";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    CHECK(CreateProcessW(self, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    std::vector<std::pair<unsigned long, unsigned long>> parents;
    std::string error;
    CHECK(kivo::wintcp::processParents(parents, error));
    CHECK(contains(kivo::wintcp::processTree(GetCurrentProcessId(), parents), pi.dwProcessId));
    // The child would sleep 30 s, so it is ended and waited for here rather than left running.
    TerminateProcess(pi.hProcess, 0);
    WaitForSingleObject(pi.hProcess, 5000);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
}

int main(int argc, char **argv)
{
    // The child's path: sleep, then exit without running any test.
    if (argc > 1 && std::string(argv[1]) == "--wait") {
        Sleep(30000);
        return 0;
    }
    return mini::run();
}

/*
 * Finds the processes listening on a local TCP port from GetExtendedTcpTable's owner-pid listener
 * tables, IPv4 first and then IPv6. It also lists (pid, parent) pairs from a Toolhelp process
 * snapshot. processTree walks those pairs down from one root to collect its descendants. The
 * functions share no state: callers pass the output of processParents into processTree.
 */
#include "platform/windows/native/tcp_listeners.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <tlhelp32.h>

#include <algorithm>

namespace kivo::wintcp {
namespace {

// One owner-pid listener table of `family`; grows the buffer until it fits.
bool listenerTable(ULONG family, std::vector<unsigned char> &table, std::string &error)
{
    // With size 0 and no buffer, the first call fails with ERROR_INSUFFICIENT_BUFFER and sets the
    // size needed.
    DWORD size = 0;
    // Eight rounds at most; a table that outgrows the 4096-byte margin every time ends in an
    // error.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const DWORD rc = GetExtendedTcpTable(table.empty() ? nullptr : table.data(), &size, FALSE, family,
                                             TCP_TABLE_OWNER_PID_LISTENER, 0);
        if (rc == NO_ERROR)
            return true;
        if (rc != ERROR_INSUFFICIENT_BUFFER) {
            error = "GetExtendedTcpTable failed with error " + std::to_string(rc);
            return false;
        }
        table.resize(size + 4096); // listeners may appear between the calls
        size = DWORD(table.size());
    }
    error = "GetExtendedTcpTable: the table kept growing";
    return false;
}

} // namespace

bool loopbackListenerPids(unsigned short port, std::vector<unsigned long> &pids, std::string &error)
{
    // When the IPv6 table fails, the IPv4 ids found so far stay in `pids` and false is returned.
    pids.clear();
    std::vector<unsigned char> v4;
    if (!listenerTable(AF_INET, v4, error))
        return false;
    const auto *t4 = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID *>(v4.data());
    for (DWORD i = 0; i < t4->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID &row = t4->table[i];
        // Table addresses are in network byte order, so the constants are converted with htonl
        // before comparing.
        const bool address = row.dwLocalAddr == htonl(INADDR_LOOPBACK) || row.dwLocalAddr == htonl(INADDR_ANY);
        // Only the low 16 bits of dwLocalPort hold the port, in network order: the u_short cast
        // keeps them and ntohs turns them into host order.
        if (address && ntohs(u_short(row.dwLocalPort)) == port)
            pids.push_back(row.dwOwningPid);
    }
    std::vector<unsigned char> v6;
    if (!listenerTable(AF_INET6, v6, error))
        return false;
    const auto *t6 = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID *>(v6.data());
    static const unsigned char any[16] = {};
    for (DWORD i = 0; i < t6->dwNumEntries; ++i) {
        const MIB_TCP6ROW_OWNER_PID &row = t6->table[i];
        // Only the all-zero address :: matches; ::1 is not counted.
        if (std::equal(row.ucLocalAddr, row.ucLocalAddr + 16, any) && ntohs(u_short(row.dwLocalPort)) == port)
            pids.push_back(row.dwOwningPid);
    }
    return true;
}

bool processParents(std::vector<std::pair<unsigned long, unsigned long>> &parents, std::string &error)
{
    parents.clear();
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        error = "CreateToolhelp32Snapshot failed with error " + std::to_string(GetLastError());
        return false;
    }
    PROCESSENTRY32W entry{};
    // Process32FirstW needs dwSize set, or it fails.
    entry.dwSize = sizeof entry;
    // When Process32FirstW fails, the list stays empty and true is still returned.
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
        parents.emplace_back(entry.th32ProcessID, entry.th32ParentProcessID);
    CloseHandle(snapshot);
    return true;
}

std::vector<unsigned long> processTree(unsigned long root, const std::vector<std::pair<unsigned long, unsigned long>> &parents)
{
    std::vector<unsigned long> tree{root};
    // A breadth-first walk, where `tree` grows while it is scanned: with pairs (200,100) and
    // (300,200), root 100 gives [100, 200, 300]. The find check stops duplicates and loops.
    for (size_t next = 0; next < tree.size(); ++next) {
        for (const auto &[pid, parent] : parents) {
            // Process 0 names itself as its parent on Windows.
            if (parent == tree[next] && pid != parent && std::find(tree.begin(), tree.end(), pid) == tree.end())
                tree.push_back(pid);
        }
    }
    return tree;
}

} // namespace kivo::wintcp

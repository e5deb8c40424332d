#pragma once
// Who listens on a local TCP port, from the system's TCP tables with their owning
// process ids, and the process tree from a process snapshot. No Qt here: built by the
// mingw cross build too and tested under Wine.

#include <string>
#include <utility>
#include <vector>

namespace kivo::wintcp {

// The ids of the processes listening on `port` on 127.0.0.1 or on every address (IPv4
// 0.0.0.0 or IPv6 ::), where connections to 127.0.0.1 would land. A process listening
// on both is named twice. False (and `error`) when a table cannot be read.
bool loopbackListenerPids(unsigned short port, std::vector<unsigned long> &pids, std::string &error);

// (process id, parent process id) for every process.
bool processParents(std::vector<std::pair<unsigned long, unsigned long>> &parents, std::string &error);

// `root` and its descendants in `parents`.
std::vector<unsigned long> processTree(unsigned long root, const std::vector<std::pair<unsigned long, unsigned long>> &parents);

} // namespace kivo::wintcp

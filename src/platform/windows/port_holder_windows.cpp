/*
 * Decides who holds a loopback TCP port. It compares the port's listener ids with the engine's
 * process tree, built from a process snapshot.
 */
#include "platform/port_holder.h"
#include "platform/windows/native/tcp_listeners.h"

#include <algorithm>

namespace kivo {

PortHolder portHolder(quint16 port, qint64 enginePid)
{
    std::vector<unsigned long> listeners;
    std::string error;
    if (!wintcp::loopbackListenerPids(port, listeners, error))
        return PortHolder::unknown;
    if (listeners.empty())
        return PortHolder::nobody;
    if (enginePid <= 0)
        return PortHolder::other;
    std::vector<std::pair<unsigned long, unsigned long>> parents;
    // Without the snapshot, the tree is just the engine's own id.
    if (!wintcp::processParents(parents, error))
        parents.clear();
    const std::vector<unsigned long> engine = wintcp::processTree(static_cast<unsigned long>(enginePid), parents);
    // Examples with engine 500: listeners {500} give engine; {500, 700} give other; {500, 0} or
    // {0} give unknown.
    PortHolder holder = PortHolder::engine;
    for (unsigned long pid : listeners) {
        if (std::find(engine.begin(), engine.end(), pid) != engine.end())
            continue;
        // Process 0 never listens on Windows; Wine names it for every listener.
        if (pid != 0)
            return PortHolder::other;
        holder = PortHolder::unknown;
    }
    return holder;
}

} // namespace kivo

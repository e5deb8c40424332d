#pragma once

#include <QtGlobal>

namespace kivo {

// Who listens on a local TCP port where connections to 127.0.0.1 would land: a listener
// on the loopback address or on every address, IPv4 or IPv6.
// `unknown`: someone listens, but the system does not say who (Wine's tables name no
// owner).
enum class PortHolder { nobody, engine, other, unknown };

// `enginePid` 0: every listener is another program's. Otherwise a listener is the
// engine's when it belongs to that process or to one of its descendants (an engine may
// serve from a child). `other` wins over `unknown` and `engine`: listeners that share a
// port share its connections.
PortHolder portHolder(quint16 port, qint64 enginePid);

} // namespace kivo

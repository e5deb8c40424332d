/*
 * The session-bus hooks do nothing here: the bus always counts as reachable.
 */
#include "platform/session_bus.h"

namespace kivo {

bool sessionBusReachable()
{
    return true;
}

void preventSessionBusAutolaunch() {}

} // namespace kivo

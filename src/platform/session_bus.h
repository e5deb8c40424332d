#pragma once

namespace kivo {

// Whether the session bus can be reached without D-Bus' autolaunch: an address in the
// environment, or the bus socket in the runtime folder (where libdbus and GDBus look
// when no address is set). True on Windows, which has no session bus to start.
bool sessionBusReachable();

// Where no session bus can be reached, makes every D-Bus client of this process (Qt's
// accessibility bridge, GSettings' dconf, the keyring) fail at once instead of starting
// a bus daemon of its own that would outlive the program. Call before any of them asks.
void preventSessionBusAutolaunch();

} // namespace kivo

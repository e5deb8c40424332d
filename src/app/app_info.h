#pragma once

namespace kivo {
// Names the application so that the per-user folders are "kivo_vpn".
void setApplicationIdentity();
} // namespace kivo

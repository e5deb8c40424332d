#pragma once

#include <QString>

namespace kivo {

// The location name a link gives: its fragment, else its host; "VPN Server" when it
// cannot be read.
QString linkLocation(const QString &link);

} // namespace kivo

#pragma once

#include <QStringList>

namespace kivo {

// Sites that both engine configurations send straight out, each as "domain:" + host.
// 62 entries in a fixed order.
const QStringList &builtInDirectDomains();

} // namespace kivo

#pragma once

#include "core/log.h"

#include <QString>

namespace kivo::panel {

// Every class of the panel service writes its lines under the service's one prefix.
inline QString logPrefix()
{
    return QStringLiteral("MarzbanService: ");
}

inline void log(const QString &text)
{
    Log::line(logPrefix() + text);
}

} // namespace kivo::panel

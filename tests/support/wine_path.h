#pragma once
// How Windows programs under Wine name the Linux file system: as drive Z:.

#include <QLatin1Char>
#include <QString>

namespace kivo::test {

// A Unix path as Wine's Z: drive names it.
inline QString winPath(const QString &unix)
{
    return QStringLiteral("Z:") + QString(unix).replace(QLatin1Char('/'), QLatin1Char('\\'));
}

} // namespace kivo::test

/*
 * Sets the Qt application name and the build's version string for the process.
 */
#include "app/app_info.h"

#include <QCoreApplication>

namespace kivo {

void setApplicationIdentity()
{
    QCoreApplication::setApplicationName(QStringLiteral("kivo_vpn"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KIVO_VERSION));
}

} // namespace kivo

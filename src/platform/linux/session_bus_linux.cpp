#include "platform/session_bus.h"

#include <QFileInfo>
#include <QString>

namespace kivo {
namespace {

// An address that names no transport: clients fail to connect, none autolaunches.
constexpr char kNoBus[] = "disabled:";

} // namespace

bool sessionBusReachable()
{
    const QByteArray address = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address.isEmpty())
        return address != kNoBus;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return !runtime.isEmpty() && QFileInfo(runtime + QStringLiteral("/bus")).exists();
}

void preventSessionBusAutolaunch()
{
    if (!sessionBusReachable())
        qputenv("DBUS_SESSION_BUS_ADDRESS", kNoBus);
}

} // namespace kivo

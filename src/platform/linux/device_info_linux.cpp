#include "platform/linux/device_info_linux.h"

#include "core/failures.h"

#include <QFile>
#include <QMessageAuthenticationCode>
#include <QRegularExpression>
#include <QSysInfo>

namespace kivo {

namespace {
// Names this app's ids; it is no secret, it only keeps them apart from other apps' ids.
const QByteArray kAppKey = QByteArray::fromHex("d8fec28b3fd2a342cd52b03f8e117735");
} // namespace

MachineIdDeviceInfo::MachineIdDeviceInfo(QString machineIdFile) : m_file(std::move(machineIdFile)) {}

QString MachineIdDeviceInfo::deviceIdFor(const QByteArray &machineId)
{
    static const QRegularExpression valid(QStringLiteral("^[0-9a-f]{32}$"));
    const QByteArray id = machineId.trimmed();
    // An all-zero id is what an unprovisioned image carries: shared by every copy.
    if (!valid.match(QString::fromLatin1(id)).hasMatch() || id == QByteArray(32, '0'))
        return QString();
    const QByteArray mac = QMessageAuthenticationCode::hash(id, kAppKey, QCryptographicHash::Sha256);
    return QString::fromLatin1(mac.left(16).toHex());
}

QString MachineIdDeviceInfo::deviceId() const
{
    QFile f(m_file);
    if (!f.open(QIODevice::ReadOnly))
        throw AppException(QStringLiteral("The machine id cannot be read"));
    const QString id = deviceIdFor(f.read(256));
    if (id.isEmpty())
        throw AppException(QStringLiteral("The machine id is not set"));
    return id;
}

QString MachineIdDeviceInfo::computerName() const
{
    const QString name = QSysInfo::machineHostName();
    if (name.isEmpty())
        throw AppException(QStringLiteral("The host name cannot be read"));
    return name;
}

std::unique_ptr<DeviceInfo> createDeviceInfo()
{
    return std::make_unique<MachineIdDeviceInfo>();
}

} // namespace kivo

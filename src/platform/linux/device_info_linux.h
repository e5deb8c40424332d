#pragma once

#include "platform/device_info.h"

namespace kivo {

// The device id is derived from the systemd machine id by a keyed hash, so that the
// backend never sees the machine id itself and other apps cannot link their ids to ours.
class MachineIdDeviceInfo : public DeviceInfo {
public:
    explicit MachineIdDeviceInfo(QString machineIdFile = QStringLiteral("/etc/machine-id"));
    // Never the machine id itself: see deviceIdFor.
    QString deviceId() const override;
    QString computerName() const override;
    QString os() const override { return QStringLiteral("linux"); }

    // 32 lower-case hexadecimal digits: HMAC-SHA256 of the machine id under the app's
    // key, cut to 128 bits. Empty when `machineId` is not a valid machine id.
    static QString deviceIdFor(const QByteArray &machineId);

private:
    QString m_file;
};

} // namespace kivo

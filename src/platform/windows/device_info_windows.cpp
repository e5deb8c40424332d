#include "platform/device_info.h"
#include "platform/windows/native/device_info_native.h"

#include "core/failures.h"

namespace kivo {

namespace {

// One field through its native reader; its failure is this field's alone.
QString nativeField(bool (*read)(std::wstring &, std::string &))
{
    std::wstring value;
    std::string error;
    if (!read(value, error))
        throw AppException(QString::fromStdString(error));
    return QString::fromStdWString(value);
}

class WindowsDeviceInfo : public DeviceInfo {
public:
    // Some installations (and Wine) have no SQM client key; the name is still there.
    QString deviceId() const override { return nativeField(windevice::machineId); }
    QString computerName() const override { return nativeField(windevice::computerName); }
    QString os() const override { return QStringLiteral("windows"); }
};

} // namespace

std::unique_ptr<DeviceInfo> createDeviceInfo()
{
    return std::make_unique<WindowsDeviceInfo>();
}

} // namespace kivo

#include "platform/device_info.h"
#include "platform/windows/native/device_info_native.h"

#include "core/failures.h"

namespace kivo {

namespace {

class WindowsDeviceInfo : public DeviceInfo {
public:
    DeviceDetails read() const override
    {
        std::wstring id, name;
        std::string error;
        if (!windevice::machineId(id, error) || !windevice::computerName(name, error))
            throw AppException(QString::fromStdString(error));
        return DeviceDetails{QString::fromStdWString(name), QString::fromStdWString(id), QStringLiteral("windows")};
    }
};

} // namespace

std::unique_ptr<DeviceInfo> createDeviceInfo()
{
    return std::make_unique<WindowsDeviceInfo>();
}

} // namespace kivo

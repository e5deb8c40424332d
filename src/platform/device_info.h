#pragma once

#include <QString>

#include <memory>

namespace kivo {

// What the app tells the backend about this computer.
struct DeviceDetails {
    QString computerName;
    // Stable for this computer and this app; never the system's raw machine id.
    QString deviceId;
    // The system the program runs on, as the device list records it: "windows" or "linux".
    QString os;
};

class DeviceInfo {
public:
    virtual ~DeviceInfo() = default;
    // Throws AppException when the information cannot be read.
    virtual DeviceDetails read() const = 0;
};

// This computer's device information (one implementation per OS).
std::unique_ptr<DeviceInfo> createDeviceInfo();

} // namespace kivo

#pragma once

#include <QString>

#include <memory>

namespace kivo {

// What the app tells the backend about this computer.
struct DeviceDetails {
    QString computerName;
    // The system the program runs on, as the device list records it: "windows" or "linux".
    QString os;
};

// Each field is read on its own: one that cannot be read (a machine without a machine
// id) leaves the others usable.
class DeviceInfo {
public:
    virtual ~DeviceInfo() = default;
    // This computer's id for the backend. Throws AppException when it cannot be read.
    virtual QString deviceId() const = 0;
    // Throws AppException when it cannot be read.
    virtual QString computerName() const = 0;
    // "windows" or "linux".
    virtual QString os() const = 0;
};

// This computer's device information (one implementation per OS).
std::unique_ptr<DeviceInfo> createDeviceInfo();

} // namespace kivo

#pragma once

#include <QString>

#include <memory>

namespace kivo {

// Starts the app when the user logs in. Windows: the per-user Run value with Explorer's
// approval value; Linux: an XDG autostart entry.
class LaunchAtStartup {
public:
    virtual ~LaunchAtStartup() = default;

    // The application's name (the entry's name) and the executable's full path.
    virtual void setup(const QString &appName, const QString &appPath) = 0;
    // Throw AppException when the entry cannot be written, removed or read, or before setup().
    virtual void enable() = 0;
    virtual void disable() = 0;
    // The entry starts this executable and the user has not switched it off.
    virtual bool isEnabled() = 0;
};

std::unique_ptr<LaunchAtStartup> createLaunchAtStartup();

} // namespace kivo

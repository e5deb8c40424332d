#pragma once

#include "platform/launch_at_startup.h"

#include <string>

namespace kivo {

// The per-user Run value and Explorer's StartupApproved value.
class RegistryLaunchAtStartup : public LaunchAtStartup {
public:
    void setup(const QString &appName, const QString &appPath) override;
    void enable() override;
    void disable() override;
    bool isEnabled() override;

private:
    void requireSetup() const;

    std::wstring m_name;
    std::wstring m_path;
};

} // namespace kivo

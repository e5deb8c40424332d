/*
 * Bridges the LaunchAtStartup interface to the native startup registry helpers, which report a
 * failure as a false return plus an error text; here that text becomes an AppException. setup must
 * be called first: enable, disable and isEnabled all throw while the name or the path is still
 * empty.
 */
#include "platform/windows/registry_launch_at_startup.h"

#include "core/failures.h"
#include "platform/windows/native/startup_registry.h"

#include <QDir>

namespace kivo {
namespace {

// Carries the native helper's error text unchanged as the exception message.
[[noreturn]] void fail(const std::string &error)
{
    throw AppException(QString::fromStdString(error));
}

} // namespace

void RegistryLaunchAtStartup::setup(const QString &appName, const QString &appPath)
{
    m_name = appName.toStdWString();
    // The path is stored with backslashes, so C:/Apps/app.exe reaches the helpers as
    // C:\Apps\app.exe.
    m_path = QDir::toNativeSeparators(appPath).toStdWString();
}

void RegistryLaunchAtStartup::requireSetup() const
{
    if (m_name.empty() || m_path.empty())
        throw AppException(QStringLiteral("launch at start-up is not set up"));
}

void RegistryLaunchAtStartup::enable()
{
    requireSetup();
    std::string error;
    if (!startup::enable(m_name, m_path, error))
        fail(error);
}

void RegistryLaunchAtStartup::disable()
{
    requireSetup();
    std::string error;
    if (!startup::disable(m_name, error))
        fail(error);
}

bool RegistryLaunchAtStartup::isEnabled()
{
    requireSetup();
    bool enabled = false;
    std::string error;
    if (!startup::isEnabled(m_name, m_path, enabled, error))
        fail(error);
    return enabled;
}

} // namespace kivo

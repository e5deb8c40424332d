/*
 * Builds the offline service tree for screen tests: data and engine folders under a temporary
 * directory, settings in memory, and no-op proxy and sweep. services() adds an exitApp that counts
 * calls; setLanguage blocks until the language service has switched.
 */
#include "screens/screen_rig.h"

#include "platform/device_info.h"
#include "platform/memory_settings_store.h"
#include "services/lang_service.h"
#include "support/null_platform.h"
#include "support/wait.h"

namespace kivo::test {

ScreenRig::ScreenRig(const AppConfig &backend)
{
    AppConfig config = backend;
    config.dataDir = m_dir.path();
    // A path under the temporary folder that is not created here.
    config.engineDir = m_dir.filePath(QStringLiteral("no-engines"));
    ServicePlatform p;
    p.store = std::make_unique<MemorySettingsStore>();
    p.proxy = std::make_unique<NullSystemProxy>();
    p.sweep = std::make_unique<NullEngineSweep>();
    p.device = createDeviceInfo();
    p.engine = EngineServiceOptions::fromConfig(config);
    p.engine.workDir = m_dir.filePath(QStringLiteral("xray"));
    m_tree = std::make_unique<ServiceTree>(config, std::move(p));
}

ScreenRig::~ScreenRig() = default;

ScreenServices ScreenRig::services()
{
    ScreenServices s = m_tree->screenServices();
    // exitApp captures this, so the services must not outlive the rig.
    s.exitApp = [this] { ++exits; };
    return s;
}

void ScreenRig::setLanguage(const QString &code)
{
    wait(m_tree->langService().setLocale(code));
}

} // namespace kivo::test

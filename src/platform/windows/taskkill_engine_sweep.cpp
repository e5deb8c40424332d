#include "platform/windows/taskkill_engine_sweep.h"

#include "platform/command_runner.h"

namespace kivo {

void TaskkillEngineSweep::sweep()
{
    for (const char *image : {"xray.exe", "sing-box.exe"})
        m_runner.start(QStringLiteral("taskkill"),
                       {QStringLiteral("/F"), QStringLiteral("/IM"), QLatin1String(image), QStringLiteral("/T")});
}

} // namespace kivo

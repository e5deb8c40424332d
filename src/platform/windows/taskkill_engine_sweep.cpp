#include "platform/windows/taskkill_engine_sweep.h"

#include "platform/command_runner.h"

#include <vector>

namespace kivo {

QCoro::Task<> TaskkillEngineSweep::sweep()
{
    // Both at once; the first engine start waits for both to end.
    std::vector<QCoro::Task<CommandOutput>> runs;
    for (const char *image : {"xray.exe", "sing-box.exe"})
        runs.push_back(m_runner.run(m_taskkill, {QStringLiteral("/F"), QStringLiteral("/IM"), QLatin1String(image), QStringLiteral("/T")}));
    for (auto &run : runs) {
        try {
            co_await std::move(run);
        } catch (...) {
        }
    }
}

} // namespace kivo

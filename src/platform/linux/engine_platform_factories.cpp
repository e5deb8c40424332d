/*
 * Builds the Linux system proxy and engine sweep: the proxy keeps its journal in the state
 * directory, and the sweep is given a pid file in the work directory.
 */
#include "platform/command_runner.h"
#include "platform/engine_sweep.h"
#include "platform/linux/desktop_system_proxy.h"
#include "platform/linux/pid_file_engine_sweep.h"
#include "platform/system_proxy.h"

namespace kivo {

std::unique_ptr<SystemProxy> createSystemProxy(CommandRunner &runner, const QString &stateDir)
{
    return std::make_unique<DesktopSystemProxy>(runner, stateDir + QStringLiteral("/system-proxy-journal.json"));
}

std::unique_ptr<EngineSweep> createEngineSweep(CommandRunner &, const QString &workDir)
{
    return std::make_unique<PidFileEngineSweep>(workDir + QStringLiteral("/engine.pid"));
}

} // namespace kivo

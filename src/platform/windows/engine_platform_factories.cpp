/*
 * Windows factories for the engine's system services. The system proxy drives reg.exe through the
 * given runner, keeps its journal in stateDir, and receives a callback that announces changed
 * Internet settings. The engine sweep drives taskkill.exe. Both tools are located through
 * winsys::systemProgram.
 */
#include "platform/command_runner.h"
#include "platform/engine_sweep.h"
#include "platform/system_proxy.h"
#include "platform/windows/native/internet_settings.h"
#include "platform/windows/native/system_folder.h"
#include "platform/windows/reg_system_proxy.h"
#include "platform/windows/taskkill_engine_sweep.h"

namespace kivo {

std::unique_ptr<SystemProxy> createSystemProxy(CommandRunner &runner, const QString &stateDir)
{
    return std::make_unique<RegSystemProxy>(runner, QString::fromStdWString(winsys::systemProgram(L"reg.exe")),
                                            stateDir + QStringLiteral("/system-proxy-journal.json"),
                                            [] { return QString::fromStdWString(winsys::notifyInternetSettingsChanged()); });
}

std::unique_ptr<EngineSweep> createEngineSweep(CommandRunner &runner, const QString &)
{
    return std::make_unique<TaskkillEngineSweep>(runner, QString::fromStdWString(winsys::systemProgram(L"taskkill.exe")));
}

} // namespace kivo

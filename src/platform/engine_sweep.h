#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QtGlobal>

#include <memory>

namespace kivo {

class CommandRunner;

// Ends proxy engines that an earlier run left behind.
class EngineSweep {
public:
    virtual ~EngineSweep() = default;

    // Bookkeeping for the sweep of a later run.
    virtual void engineStarted(qint64 pid, const QString &executable) = 0;
    virtual void engineEnded(qint64 pid) = 0;
    // Ends stray engines and completes once the commands it ran for that have ended (each
    // within the runner's time limit), so that none of them can hit an engine started
    // afterwards. Ignores every failure.
    virtual QCoro::Task<> sweep() = 0;
};

// The implementation for this OS. `workDir` is the engines' working folder.
std::unique_ptr<EngineSweep> createEngineSweep(CommandRunner &runner, const QString &workDir);

} // namespace kivo

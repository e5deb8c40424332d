#pragma once

#include "platform/engine_sweep.h"

namespace kivo {

// Ends every xray.exe and sing-box.exe of the user, with their child processes, by image
// name: on Windows the engines live only in our own asset folder. `taskkill` is the full
// path of the system's tool.
class TaskkillEngineSweep : public EngineSweep {
public:
    TaskkillEngineSweep(CommandRunner &runner, QString taskkill) : m_runner(runner), m_taskkill(std::move(taskkill)) {}

    void engineStarted(qint64, const QString &) override {}
    void engineEnded(qint64) override {}
    QCoro::Task<> sweep() override;

private:
    CommandRunner &m_runner;
    QString m_taskkill;
};

} // namespace kivo

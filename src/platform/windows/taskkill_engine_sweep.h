#pragma once

#include "platform/engine_sweep.h"

namespace kivo {

// Ends every xray.exe and sing-box.exe of the user, with their child processes, by image
// name: on Windows the engines live only in our own asset folder.
class TaskkillEngineSweep : public EngineSweep {
public:
    explicit TaskkillEngineSweep(CommandRunner &runner) : m_runner(runner) {}

    void engineStarted(qint64, const QString &) override {}
    void engineEnded(qint64) override {}
    void sweep() override;

private:
    CommandRunner &m_runner;
};

} // namespace kivo

#pragma once

#include "platform/engine_sweep.h"

namespace kivo {

// Remembers the running engine in a pid file; the next run ends that process only while
// /proc shows it still runs the same engine executable, so a reused pid is never hit.
// Processes are never ended by name.
class PidFileEngineSweep : public EngineSweep {
public:
    explicit PidFileEngineSweep(QString pidFile) : m_pidFile(std::move(pidFile)) {}

    void engineStarted(qint64 pid, const QString &executable) override;
    void engineEnded(qint64 pid) override;
    QCoro::Task<> sweep() override;

    QString pidFile() const { return m_pidFile; }

private:
    QString m_pidFile;
};

} // namespace kivo

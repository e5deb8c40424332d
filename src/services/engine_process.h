#pragma once

#include "platform/port_holder.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QProcess;

namespace kivo {

class EngineOutputFilter;
class EngineSweep;
struct EngineServiceOptions;

// One start of the engine: what runs, and once it runs, how it is known and how it ended.
struct EngineRun {
    QString exePath;
    QString workDir;
    QString configName;
    QString name; // as the log and the errors name it: "Xray" or "sing-box"
    QString tag;  // the start of its output's log lines
    std::shared_ptr<const EngineOutputFilter> output;

    QPointer<QProcess> process;
    qint64 pid = 0;
    bool exited = false;
    bool onItsOwn = false; // not ended by us
    int code = 0;
};

// The engine's process (xray or sing-box, chosen by the link): its configuration and data
// files, the spawn with `run -c FILE`, the wait until the listener of its HTTP inbound is
// its own and open, its exit, its end, and the strays of earlier runs.
class EngineProcess : public QObject {
    Q_OBJECT
public:
    // `options` and `sweep` are the owner's and outlive this. `requireOpen` throws once
    // the program is ending, which gives up a readiness wait.
    EngineProcess(const EngineServiceOptions &options, EngineSweep *sweep, std::function<void()> requireOpen,
                  QObject *parent = nullptr);
    ~EngineProcess() override;

    QString engineFolder() const;
    QString workingFolder() const;
    std::optional<qint64> pid() const { return m_pid; }
    // An engine of ours runs that nobody has told to end.
    bool hasEngine() const { return !m_process.isNull(); }

    // Chooses the engine by `link` and writes its configuration and data files. Throws
    // AppException when the engine is missing, the link cannot be read or a file cannot
    // be written.
    std::shared_ptr<EngineRun> configure(const QString &link, const QStringList &bypassDomains) const;
    // Starts the engine once its local ports are free, and waits until it is ready: its
    // HTTP inbound's listener is its own and accepts connections. Throws AppException when
    // a local port is held by another program, the engine cannot start, or it dies or stays
    // closed before it is ready (an engine found so is ended and waited for).
    QCoro::Task<> launch(std::shared_ptr<EngineRun> run);
    // The start of `run` succeeded: its end on its own is now an engine's death.
    void confirm(const EngineRun &run);
    // Tells the current engine to end.
    void end();
    void endIfCurrent(const EngineRun &run);
    // Waits for the ended engines; those still running after `forceAfter` are killed.
    QCoro::Task<> waitForEnded(std::chrono::milliseconds forceAfter = std::chrono::milliseconds(3000));
    // Ends what earlier runs of the program left running.
    QCoro::Task<> sweepStrays();
    // Kills every engine of ours and waits for it here, where no event loop may run; none
    // of them is heard of afterwards.
    void endNow();

Q_SIGNALS:
    // The current engine ended on its own; `wasUp`: its start had succeeded. On Unix a
    // signal n is reported as -n.
    void died(int exitCode, bool wasUp);

private:
    QCoro::Task<> spawn(std::shared_ptr<EngineRun> run);
    QCoro::Task<> waitUntilReady(std::shared_ptr<EngineRun> run);
    void watchExit(std::shared_ptr<EngineRun> run);
    // Throws AppException naming the first of the engine's local ports that another
    // program holds (`enginePid` 0: before the engine runs, any listener); else who
    // holds the HTTP port.
    static PortHolder requireOwnPorts(qint64 enginePid);

    const EngineServiceOptions &m_options;
    EngineSweep *m_sweep;
    std::function<void()> m_requireOpen;

    QPointer<QProcess> m_process;
    std::optional<qint64> m_pid;
    bool m_up = false; // the current engine passed a whole start
    QList<QPointer<QProcess>> m_ending;
};

} // namespace kivo

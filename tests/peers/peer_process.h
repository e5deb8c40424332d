#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryFile>
#include <QUrl>

#include <chrono>
#include <memory>

namespace kivo::test {

// A TCP port on 127.0.0.1 that was free a moment ago.
quint16 freeLoopbackPort();

// Waits (serving events) until something accepts TCP connections on 127.0.0.1:port.
bool waitForPort(quint16 port, std::chrono::milliseconds timeout, const QProcess *mustStayUp = nullptr);

struct SyncAnswer {
    int status = 0; // 0: no answer
    QByteArray body;
    QJsonValue json() const;
};

// One blocking request for test set-up and checks (serves events while it waits).
SyncAnswer httpSync(const QByteArray &method, const QUrl &url, const QByteArray &body = {},
                    const QList<QPair<QByteArray, QByteArray>> &headers = {});

// A peer program started directly (no shell), owned by the test: stopped on stop() or
// destruction, killed when it does not end in time.
// A peer program started in a session of its own that outlives the program starting it
// (the emulators a whole test run shares). Its output goes to `logFile`, never to the
// starter's pipes, so the test runner does not wait on it. Returns the pid, 0 on failure.
qint64 startDetachedPeer(const QString &program, const QStringList &args, const QProcessEnvironment &env,
                         const QString &logFile, QString *error);
// The kernel's start time of `pid` (clock ticks since boot), 0 when there is no such live
// process: with the pid it names one process, even after the pid is reused.
qint64 processStartTime(qint64 pid);
// Ends the session of a detached peer, if `pid` still is the process that started at
// `startTime`: TERM, then KILL when it has not ended after `grace`.
void stopDetachedPeer(qint64 pid, qint64 startTime, std::chrono::milliseconds grace);

class PeerProcess {
public:
    PeerProcess() = default;
    PeerProcess(const PeerProcess &) = delete;
    PeerProcess &operator=(const PeerProcess &) = delete;
    ~PeerProcess() { stop(); }

    // Starts `program` and waits until it accepts connections on `port`.
    bool start(const QString &program, const QStringList &args, const QProcessEnvironment &env, quint16 port,
               std::chrono::milliseconds timeout, QString *error);
    // The two halves of start, so that slow peers can start beside each other.
    bool begin(const QString &program, const QStringList &args, const QProcessEnvironment &env, QString *error);
    bool waitReady(quint16 port, std::chrono::milliseconds timeout, QString *error);
    void stop();
    bool running() const { return m_process && m_process->state() != QProcess::NotRunning; }
    qint64 pid() const { return m_process ? m_process->processId() : 0; }
    QByteArray output() const;

private:
    std::unique_ptr<QProcess> m_process;
    std::unique_ptr<QTemporaryFile> m_log;
};

} // namespace kivo::test

#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <memory>

class QObject;

namespace kivo {

struct CommandOutput {
    int exitCode = 0;
    QByteArray standardOutput;
    QByteArray standardError;
};

// Runs the system's command-line tools (reg, taskkill). Always without a shell:
// arguments reach the tool as they are.
class CommandRunner {
public:
    virtual ~CommandRunner() = default;

    // Runs `program` and waits for it to end. Throws AppException when it cannot be
    // started or does not end within the time limit; the exit code is only reported.
    virtual QCoro::Task<CommandOutput> run(QString program, QStringList arguments) = 0;
    // The same without an event loop, for the program's last moments (a destructor): it
    // blocks until the tool ends or the time limit kills it.
    virtual CommandOutput runBlocking(QString program, QStringList arguments) = 0;
    // Blocks until the tools run() started have ended, for the program's last moments:
    // what they write lands before whatever comes next.
    virtual void finishRunning() {}
    // Starts `program` and does not wait; every failure is ignored.
    virtual void start(QString program, QStringList arguments) = 0;
    // Whether `program` can be found.
    virtual bool hasProgram(const QString &program) const = 0;
    // The environment the tools run in: the desktop session they act on.
    virtual QProcessEnvironment environment() const { return QProcessEnvironment::systemEnvironment(); }
};

// CommandRunner over QProcess. `prefix` goes in front of every command, so that
// {"wine"} runs the Windows tools under Wine; `environment` is the tools' environment
// (the inherited one when empty).
class ProcessCommandRunner : public CommandRunner {
public:
    explicit ProcessCommandRunner(QStringList prefix = {}, QProcessEnvironment environment = {}, int timeoutMs = 30000);
    ~ProcessCommandRunner() override;

    QCoro::Task<CommandOutput> run(QString program, QStringList arguments) override;
    CommandOutput runBlocking(QString program, QStringList arguments) override;
    void finishRunning() override;
    void start(QString program, QStringList arguments) override;
    bool hasProgram(const QString &program) const override;
    QProcessEnvironment environment() const override;

private:
    QStringList m_prefix;
    QProcessEnvironment m_environment;
    int m_timeoutMs;
    std::unique_ptr<QObject> m_life; // owns the running tools and their waits
};

} // namespace kivo

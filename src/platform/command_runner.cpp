/*
 * Runs external tools through QProcess in three ways: awaited in a coroutine, blocking, or
 * detached. Every path builds its command with prepare, which puts the prefix in front and sets
 * the environment only when one was given. The awaited and blocking paths read back the result
 * with outputOf. Awaited runs are children of m_life, so finishRunning can find them and the
 * runner's destruction ends them.
 */
#include "platform/command_runner.h"

#include "core/async.h"
#include "core/failures.h"

#include <QCoro/QCoroProcess>
#include <QDir>
#include <QPointer>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>

#include <memory>

namespace kivo {
namespace {

void prepare(QProcess &process, const QStringList &prefix, const QProcessEnvironment &env, const QString &program,
             const QStringList &arguments)
{
    if (!env.isEmpty())
        process.setProcessEnvironment(env);
    if (prefix.isEmpty()) {
        process.setProgram(program);
        process.setArguments(arguments);
    } else {
        process.setProgram(prefix.first());
        // With a prefix the tool becomes an argument: prefix {"wine"}, program "reg" and arguments
        // {"query"} run wine with {"reg", "query"}.
        process.setArguments(prefix.mid(1) + QStringList{program} + arguments);
    }
}

CommandOutput outputOf(QProcess &process)
{
    CommandOutput out;
    // A crash reports -1, since Qt's exit code only means something after a normal exit.
    out.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    out.standardOutput = process.readAllStandardOutput();
    out.standardError = process.readAllStandardError();
    return out;
}

} // namespace

ProcessCommandRunner::ProcessCommandRunner(QStringList prefix, QProcessEnvironment environment, int timeoutMs)
    : m_prefix(std::move(prefix)), m_environment(std::move(environment)), m_timeoutMs(timeoutMs),
      m_life(std::make_unique<QObject>())
{
}

ProcessCommandRunner::~ProcessCommandRunner() = default;

QCoro::Task<CommandOutput> ProcessCommandRunner::run(QString program, QStringList arguments)
{
    // The tool belongs to the runner: a runner destroyed meanwhile ends it, and the
    // waiting caller, gone with it, is never resumed.
    QObject *life = m_life.get();
    const QPointer<QProcess> process = new QProcess(life);
    // Deletes the process on every way out, return or throw; the QPointer is null, and the delete
    // does nothing, once m_life's destruction has already deleted it.
    const auto done = qScopeGuard([process] { delete process.data(); });
    prepare(*process, m_prefix, m_environment, program, arguments);
    const bool started = co_await owned(life, qCoro(process.data()).start());
    if (!started)
        throw AppException(QStringLiteral("%1 could not be started: %2").arg(program, process->errorString()));
    const bool finished = co_await owned(life, qCoro(process.data()).waitForFinished(m_timeoutMs));
    if (!finished) {
        process->kill();
        // After the kill, a wait of at most one second lets the process end before the throw;
        // runBlocking keeps the same order.
        process->waitForFinished(1000);
        throw AppException(QStringLiteral("%1 did not finish in time").arg(program));
    }
    co_return outputOf(*process);
}

CommandOutput ProcessCommandRunner::runBlocking(QString program, QStringList arguments)
{
    QProcess process;
    prepare(process, m_prefix, m_environment, program, arguments);
    process.start();
    if (!process.waitForStarted(m_timeoutMs))
        throw AppException(QStringLiteral("%1 could not be started: %2").arg(program, process.errorString()));
    if (!process.waitForFinished(m_timeoutMs)) {
        process.kill();
        process.waitForFinished(1000);
        throw AppException(QStringLiteral("%1 did not finish in time").arg(program));
    }
    return outputOf(process);
}

void ProcessCommandRunner::finishRunning()
{
    // Only runs still under way are found here, since each run deletes its process when it ends.
    for (QProcess *tool : m_life->findChildren<QProcess *>())
        tool->waitForFinished(m_timeoutMs);
}

void ProcessCommandRunner::start(QString program, QStringList arguments)
{
    QProcess process;
    prepare(process, m_prefix, m_environment, program, arguments);
    // The detached tool's output is thrown away, and the local QProcess only carries the settings,
    // so it need not outlive the start.
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    (void)process.startDetached();
}

QProcessEnvironment ProcessCommandRunner::environment() const
{
    return m_environment.isEmpty() ? QProcessEnvironment::systemEnvironment() : m_environment;
}

bool ProcessCommandRunner::hasProgram(const QString &program) const
{
    if (!m_prefix.isEmpty())
        return true; // the wrapper resolves its own tools
    const QString path = environment().value(QStringLiteral("PATH"));
    // An empty PATH becomes an empty list, which makes findExecutable search the system's default
    // paths.
    return !QStandardPaths::findExecutable(program, path.isEmpty() ? QStringList{} : path.split(QDir::listSeparator())).isEmpty();
}

} // namespace kivo

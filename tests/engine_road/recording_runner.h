/*
 * Wraps a real CommandRunner for tests: every call goes on to the wrapped runner unchanged, and
 * the command lines are noted in two public lists that a test can read afterwards.
 */
#pragma once

#include "platform/command_runner.h"

#include <QCoro/QCoroTask>

namespace kivo::testpeers {

// Passes every command to the real runner and keeps a note of it.
class RecordingRunner : public CommandRunner {
public:
    // Only a reference is kept; the wrapped runner must outlive this one.
    explicit RecordingRunner(CommandRunner &inner) : m_inner(inner) {}
    QCoro::Task<CommandOutput> run(QString program, QStringList arguments) override
    {
        // Program and arguments joined by spaces, as in "gsettings get org.gnome.system.proxy
        // mode".
        const QString command = (QStringList{program} + arguments).join(QLatin1Char(' '));
        // Noted before the run and again in ended after it, so a run still awaited appears in
        // commands but not yet in ended.
        commands << command;
        CommandOutput out = co_await m_inner.run(program, arguments);
        ended << command;
        co_return out;
    }
    CommandOutput runBlocking(QString program, QStringList arguments) override
    {
        const QString command = (QStringList{program} + arguments).join(QLatin1Char(' '));
        commands << command;
        CommandOutput out = m_inner.runBlocking(program, arguments);
        ended << command;
        return out;
    }
    void finishRunning() override { m_inner.finishRunning(); }
    // A started process is only noted in commands and never appears in ended.
    void start(QString program, QStringList arguments) override
    {
        commands << (QStringList{program} + arguments).join(QLatin1Char(' '));
        m_inner.start(program, arguments);
    }
    bool hasProgram(const QString &p) const override { return m_inner.hasProgram(p); }
    QProcessEnvironment environment() const override { return m_inner.environment(); }

    QStringList commands;
    QStringList ended; // the runs that have ended, in the order they ended

private:
    CommandRunner &m_inner;
};

} // namespace kivo::testpeers

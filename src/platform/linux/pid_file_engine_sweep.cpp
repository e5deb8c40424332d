/*
 * Keeps the running engine's pid and executable path in a two-line file, written atomically with
 * QSaveFile. sweep reads the file back, deletes it, and sends SIGKILL only when /proc's exe link
 * for that pid still names the same executable. engineEnded removes the file only when it records
 * the pid that ended.
 */
#include "platform/linux/pid_file_engine_sweep.h"

#include "core/log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <csignal>
#include <sys/types.h>

namespace kivo {
namespace {

struct Entry {
    qint64 pid = 0;
    QString executable;
};

std::optional<Entry> readEntry(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QStringList lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'));
    if (lines.size() < 2)
        return std::nullopt;
    bool ok = false;
    // The first line must be a number; pid 0 and pid 1 are refused along with anything unparsable.
    Entry e{lines[0].trimmed().toLongLong(&ok), lines[1]};
    if (!ok || e.pid <= 1 || e.executable.isEmpty())
        return std::nullopt;
    return e;
}

} // namespace

void PidFileEngineSweep::engineStarted(qint64 pid, const QString &executable)
{
    QDir().mkpath(QFileInfo(m_pidFile).absolutePath());
    QSaveFile f(m_pidFile);
    // /proc/<pid>/exe links to the resolved path, so the canonical path is stored for sweep to
    // compare against. Where it cannot be resolved, the path as given is kept.
    const QString canonical = QFileInfo(executable).canonicalFilePath();
    if (f.open(QIODevice::WriteOnly)) {
        f.write(QString::number(pid).toUtf8() + '\n' + (canonical.isEmpty() ? executable : canonical).toUtf8() + '\n');
        f.commit();
    }
}

void PidFileEngineSweep::engineEnded(qint64 pid)
{
    const auto e = readEntry(m_pidFile);
    // An older engine that ends after a newer one started leaves the newer one's entry in place.
    if (e && e->pid == pid)
        QFile::remove(m_pidFile);
}

QCoro::Task<> PidFileEngineSweep::sweep()
{
    const auto e = readEntry(m_pidFile);
    // The file is removed before the check, so an entry that fails it is not tried again on the
    // next run.
    QFile::remove(m_pidFile);
    if (!e)
        co_return;
    const QString running = QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(e->pid));
    if (running.isEmpty() || running != e->executable)
        co_return;
    ::kill(pid_t(e->pid), SIGKILL);
    co_return;
}

} // namespace kivo

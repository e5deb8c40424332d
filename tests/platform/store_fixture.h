#pragma once

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTest>

#include <csignal>
#include <unistd.h>

// Runs the settings probe in a process of its own; returns its exit code, fills `out`.
// `env` is added to this process's environment.
inline int runProbe(const QStringList &args, QByteArray *out = nullptr, QByteArray *err = nullptr,
                    const QMap<QString, QString> &env = {})
{
    QProcess p;
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    for (auto it = env.cbegin(); it != env.cend(); ++it)
        e.insert(it.key(), it.value());
    p.setProcessEnvironment(e);
    p.start(qEnvironmentVariable("SETTINGS_PROBE"), args);
    if (!p.waitForFinished(60000))
        return -1;
    if (out)
        *out = p.readAllStandardOutput();
    if (err)
        *err = p.readAllStandardError();
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

// Stops the Secret Service's daemon, so that the keyring hangs; its pid, or 0 when none
// answers or it was left in this runner's process group. A stopped process in that group
// is sent SIGHUP and SIGCONT by the kernel as soon as the group loses its last parent
// outside it (the shell that started the run ending), and the daemon quits on SIGHUP: it
// must lead a session of its own (scripts/with_keyring.sh).
inline qint64 stopKeyringDaemon()
{
    const qint64 daemon = QDBusConnection::sessionBus().interface()->servicePid(QStringLiteral("org.freedesktop.secrets")).value();
    if (daemon <= 0 || ::getpgid(pid_t(daemon)) == ::getpgid(0))
        return 0;
    return ::kill(pid_t(daemon), SIGSTOP) == 0 ? daemon : 0;
}

// Starts and stops the Auth and Firestore emulators a whole test run shares (the set-up
// and clean-up tests of the "emulators" fixture):
//   kivo_emulators up FILE RULES   starts both, writes their ports and pids to FILE
//   kivo_emulators down FILE       stops what FILE names and removes it
// Both begin by stopping what a FILE left by an earlier, interrupted run still names.
#include "peers/emulators.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <cstdio>

using namespace kivo::test;
using namespace std::chrono_literals;

namespace {

void say(const QString &line)
{
    std::fprintf(stderr, "%s\n", qPrintable(line));
}

QJsonObject readState(const QString &file)
{
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(f.readAll()).object() : QJsonObject{};
}

bool writeState(const QString &file, const QJsonObject &state)
{
    QSaveFile f(file);
    return f.open(QIODevice::WriteOnly) && f.write(QJsonDocument(state).toJson()) >= 0 && f.commit();
}

void stopAll(const QString &file)
{
    const QJsonObject state = readState(file);
    for (const char *name : {"auth", "firestore"}) {
        const QJsonObject e = state.value(QLatin1String(name)).toObject();
        const qint64 pid = e.value(QStringLiteral("pid")).toInteger();
        if (pid > 0) {
            stopDetachedPeer(pid, e.value(QStringLiteral("startTime")).toInteger(), 15s);
            say(QStringLiteral("stopped the %1 emulator (pid %2)").arg(QLatin1String(name)).arg(pid));
        }
    }
    QFile::remove(file);
}

int up(const QString &file, const QString &rulesFile)
{
    stopAll(file);
    QDir dir(QFileInfo(file).absolutePath() + QStringLiteral("/emulators-run"));
    dir.removeRecursively();
    QDir().mkpath(dir.path() + QStringLiteral("/auth"));

    QString error;
    const std::optional<EmulatorLaunch> firestore = FirestoreEmulator::launch(rulesFile, &error);
    const std::optional<EmulatorLaunch> auth =
        firestore ? AuthEmulator::launch(dir.filePath(QStringLiteral("auth")), &error) : std::nullopt;
    if (!auth) {
        say(error);
        return 1;
    }
    // Both start at once; the file names them before they are ready, so that the clean-up
    // test stops them even when this one fails half-way.
    QJsonObject state{{QStringLiteral("rules"), QFileInfo(rulesFile).absoluteFilePath()}};
    const QList<QPair<const char *, const EmulatorLaunch *>> launches{{"firestore", &*firestore}, {"auth", &*auth}};
    for (const auto &[name, l] : launches) {
        const QString log = dir.filePath(QLatin1String(name) + QStringLiteral(".log"));
        const qint64 pid = startDetachedPeer(l->program, l->args, l->env, log, &error);
        if (pid == 0) {
            say(error);
            writeState(file, state);
            stopAll(file);
            return 1;
        }
        state.insert(QLatin1String(name), QJsonObject{{QStringLiteral("pid"), pid},
                                                      {QStringLiteral("startTime"), processStartTime(pid)},
                                                      {QStringLiteral("log"), log}});
        if (!writeState(file, state)) {
            say(QStringLiteral("cannot write %1").arg(file));
            stopAll(file);
            return 1;
        }
    }
    for (const auto &[name, l] : launches) {
        const qint64 pid = state.value(QLatin1String(name)).toObject().value(QStringLiteral("pid")).toInteger();
        const bool ready = waitForEmulator(l->port, l->timeout) && processStartTime(pid) != 0;
        if (!ready) {
            QFile log(dir.filePath(QLatin1String(name) + QStringLiteral(".log")));
            log.open(QIODevice::ReadOnly);
            say(QStringLiteral("the %1 emulator is not ready on port %2:\n%3")
                    .arg(QLatin1String(name))
                    .arg(l->port)
                    .arg(QString::fromUtf8(log.readAll().right(4000))));
            stopAll(file);
            return 1;
        }
        QJsonObject e = state.value(QLatin1String(name)).toObject();
        e.insert(QStringLiteral("port"), l->port);
        state.insert(QLatin1String(name), e);
        say(QStringLiteral("the %1 emulator is ready on port %2 (pid %3)").arg(QLatin1String(name)).arg(l->port).arg(pid));
    }
    // The ports last: a test reads the emulators as up once both are there.
    if (!writeState(file, state)) {
        say(QStringLiteral("cannot write %1").arg(file));
        stopAll(file);
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 4 && args.at(1) == QLatin1String("up"))
        return up(args.at(2), args.at(3));
    if (args.size() == 3 && args.at(1) == QLatin1String("down")) {
        stopAll(args.at(2));
        return 0;
    }
    say(QStringLiteral("usage: kivo_emulators up FILE RULES | down FILE"));
    return 2;
}

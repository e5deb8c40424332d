// Launch to the first painted frame of the window, and the resident memory with the window
// shown and idle: the real program on a private X server, unconfigured, in a private home.
//   bench_startup [runs]
#include "bench/bench_stats.h"
#include "support/xvfb.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>

#include <csignal>
#include <cstdio>

namespace {

// Returns the VmRSS value of /proc/<pid>/status in kB, e.g. the line "VmRSS:   48212 kB" gives
// 48212; it returns -1 when the file cannot be opened or has no such line.
qint64 residentKb(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n')) {
        // mid(6) drops the six characters of "VmRSS:", and trimming leaves the number as the first
        // space-separated token.
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Runs default to 10, and a zero, negative or unparsable count becomes 1.
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 10;
    kivo::test::Xvfb xvfb;
    const QString problem = xvfb.start({QStringLiteral("-screen"), QStringLiteral("0"), QStringLiteral("1600x1000x24")});
    if (!problem.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(problem));
        return 1;
    }
    QTemporaryDir dir;
    std::vector<double> firstFrame, rssMb;
    for (int i = 0; i < runs; ++i) {
        // Each run gets a new, empty home with its own config and data folders under the temporary
        // directory, so settings written by one run never reach the next.
        const QString home = dir.filePath(QStringLiteral("home%1").arg(i));
        QDir().mkpath(home + QStringLiteral("/.config"));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // With these removed, the program can only reach the private X server through DISPLAY, and
        // it gets no session bus address from this environment.
        for (const char *name : {"WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "DBUS_SESSION_BUS_ADDRESS"})
            env.remove(QString::fromLatin1(name));
        env.insert(QStringLiteral("DISPLAY"), xvfb.display());
        env.insert(QStringLiteral("HOME"), home);
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
        env.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("keyfile"));
        // Points at a file in the new home that the bench never writes, so the program starts
        // unconfigured.
        env.insert(QStringLiteral("KIVO_CONFIG"), home + QStringLiteral("/none.json"));
        QProcess program;
        program.setProcessEnvironment(env);
        program.setProcessChannelMode(QProcess::MergedChannels);
        QElapsedTimer clock;
        clock.start();
        // The clock is started before start(), so the measured time includes creating the process.
        program.start(QStringLiteral(KIVO_PROGRAM), {});
        QByteArray out;
        double shownMs = -1;
        // Polls the merged output in steps of up to 20 ms and stops after 20 s or when the program
        // exits, so the first-frame time is only as fine as one poll step.
        while (clock.elapsed() < 20000 && program.state() != QProcess::NotRunning) {
            program.waitForReadyRead(20);
            out += program.readAll();
            // The first-frame time is taken when "Main: window shown" first appears, and reading
            // goes on until "Main: started" follows it.
            if (shownMs < 0 && out.contains("Main: window shown"))
                shownMs = clock.nsecsElapsed() / 1e6;
            if (shownMs >= 0 && out.contains("Main: started"))
                break;
        }
        // A run that ends or times out without the shown line fails the whole bench and prints
        // what the program wrote.
        if (shownMs < 0) {
            std::fprintf(stderr, "run %d: no window\n%s\n", i, out.constData());
            return 1;
        }
        // Idle with the window shown: let start-up's last work settle.
        QThread::msleep(1500);
        const qint64 rss = residentKb(program.processId());
        ::kill(pid_t(program.processId()), SIGINT);
        program.waitForFinished(10000);
        firstFrame.push_back(shownMs);
        rssMb.push_back(rss / 1024.0);
        // The single-instance port lingers a moment after the program ends.
        QThread::msleep(300);
    }
    // The report gives the median over all runs of both figures.
    QTextStream(stdout) << "bench_startup: " << runs << " runs\n"
                        << "  launch -> first painted frame: median " << kivo::benchmarks::median(firstFrame)
                        << " ms (target 250)\n"
                        << "  resident memory, window shown and idle: median " << kivo::benchmarks::median(rssMb)
                        << " MB (target 50)\n";
    return 0;
}

#pragma once
// What the tests of the Windows program under Wine share: Windows programs run under Wine
// with one environment, Wine's reg.exe, and the program's window on the private X server.

#include "support/wine_path.h"
#include "support/xvfb.h"

#include <QByteArray>
#include <QDir>
#include <QGuiApplication>
#include <QHostAddress>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTcpSocket>
#include <QTest>

#include <cstdio>
#include <functional>
#include <memory>

namespace kivo::test {

inline const QString kInternetSettings =
    QStringLiteral("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings");

inline bool portAnswers(quint16 port)
{
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, port);
    const bool up = s.waitForConnected(300);
    s.abort();
    return up;
}

// One Windows program under Wine, its output collected.
struct WineProcess {
    QProcess process;
    QByteArray out;

    bool waitFor(const QByteArray &text, int ms)
    {
        return QTest::qWaitFor([&] {
            out += process.readAll();
            return out.contains(text) || process.state() == QProcess::NotRunning;
        }, ms) && out.contains(text);
    }
    // Everything it printed so far, for a failure's message.
    const char *seen()
    {
        out += process.readAll();
        return out.constData();
    }
    bool ended(int ms)
    {
        const bool done = QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, ms);
        out += process.readAll();
        return done;
    }
    // Sends one command to the host probe and returns its answer: the first line after the
    // command that starts with `answer`.
    QString ask(const QByteArray &command, const QByteArray &answer)
    {
        const qsizetype from = out.size();
        process.write(command + '\n');
        QByteArray line;
        static_cast<void>(QTest::qWaitFor([&] {
            out += process.readAll();
            for (const QByteArray &l : out.mid(from).split('\n'))
                if (l.startsWith(answer) && out.mid(from).contains(l + '\n'))
                    line = l;
            return !line.isEmpty() || process.state() == QProcess::NotRunning;
        }, 30000));
        return QString::fromUtf8(line.trimmed());
    }
};

// Windows programs under Wine, all with the same environment (plus a few variables per start).
class WineSession {
public:
    QProcessEnvironment env;

    // Ends the prefix's wineserver with every Wine program of it, and waits until it is
    // gone. A server left running by an earlier test keeps that test's desktop, on an X
    // server that has ended with it: a program that joins it docks its tray icon there, and
    // a test's last wait for the server can wait for ever.
    static void endServer()
    {
        QProcess::execute(QStringLiteral("wineserver"), {QStringLiteral("-k")});
        QProcess::execute(QStringLiteral("wineserver"), {QStringLiteral("-w")});
    }

    // Wine quiet, without its .NET and HTML installers, loading `dllFolder` (the Qt DLLs).
    // Every start joins a server of this test's own, on its own X server.
    void init(const QString &dllFolder)
    {
        endServer();
        env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("WINEDEBUG"), QStringLiteral("-all"));
        env.insert(QStringLiteral("WINEDLLOVERRIDES"), QStringLiteral("mscoree,mshtml="));
        env.insert(QStringLiteral("WINEPATH"), winPath(dllFolder));
        env.remove(QStringLiteral("KIVO_CONFIG"));
    }

    void start(WineProcess &p, const QString &exe, const QStringList &args, const QProcessEnvironment &extra = {})
    {
        QProcessEnvironment all = env;
        for (const QString &k : extra.keys())
            all.insert(k, extra.value(k));
        p.process.setProcessEnvironment(all);
        p.process.setProcessChannelMode(QProcess::MergedChannels);
        p.process.start(QStringLiteral("wine"), QStringList{exe} + args);
        QVERIFY(p.process.waitForStarted(10000));
    }

    // Runs one Windows program to its end; its exit code, or -1 when it did not end.
    int run(const QString &exe, const QStringList &args, QByteArray *out = nullptr, const QProcessEnvironment &extra = {})
    {
        WineProcess p;
        start(p, exe, args, extra);
        if (!p.ended(120000)) {
            p.process.kill();
            p.process.waitForFinished(5000);
            return -1;
        }
        if (out)
            *out = p.out;
        return p.process.exitStatus() == QProcess::NormalExit ? p.process.exitCode() : -1;
    }

    // A value as Wine's reg.exe reports it ("0x1", "127.0.0.1:10809"); empty when absent.
    QString regValue(const QString &key, const QString &name)
    {
        QByteArray out;
        if (run(QStringLiteral("reg"), {QStringLiteral("query"), key, QStringLiteral("/v"), name}, &out) != 0)
            return QString();
        const QRegularExpression line(QStringLiteral("^\\s*%1\\s+REG_\\w+\\s+(.*)$").arg(QRegularExpression::escape(name)),
                                      QRegularExpression::MultilineOption | QRegularExpression::CaseInsensitiveOption);
        const auto m = line.match(QString::fromLocal8Bit(out));
        return m.hasMatch() ? m.captured(1).trimmed() : QString();
    }

    void regAdd(const QString &key, const QString &name, const QString &type, const QString &data)
    {
        QCOMPARE(run(QStringLiteral("reg"), {QStringLiteral("add"), key, QStringLiteral("/v"), name, QStringLiteral("/t"),
                                             type, QStringLiteral("/d"), data, QStringLiteral("/f")}),
                 0);
    }

    int killAll(const QString &image)
    {
        return run(QStringLiteral("taskkill"), {QStringLiteral("/F"), QStringLiteral("/IM"), image});
    }
};

// Where the X window of that title is on the screen.
inline QRect windowRect(const QString &title)
{
    QProcess p;
    p.start(QStringLiteral("xwininfo"), {QStringLiteral("-name"), title});
    p.waitForFinished(10000);
    const QString info = QString::fromLocal8Bit(p.readAllStandardOutput());
    const auto field = [&info](const char *name) {
        const QRegularExpression re(QStringLiteral("%1:\\s+(-?\\d+)").arg(QLatin1String(name)));
        return re.match(info).captured(1).toInt();
    };
    return QRect(field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height"));
}

// Runs the test object that `make` builds for a private 1280 x 1024 X server, Qt's own
// window system on it (for the pictures) and Wine's windows on it too.
inline int execOnPrivateDisplay(int argc, char **argv, const std::function<std::unique_ptr<QObject>(const Xvfb &)> &make)
{
    Xvfb xvfb;
    const QString problem = xvfb.start({QStringLiteral("-screen"), QStringLiteral("0"), QStringLiteral("1280x1024x24")});
    if (!problem.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(problem));
        return 1;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication app(argc, argv);
    const std::unique_ptr<QObject> test = make(xvfb);
    return QTest::qExec(test.get(), argc, argv);
}

} // namespace kivo::test

// The program with and without a display: unconfigured, in a private home. With one it
// sets up the desktop side (launch at start-up, the tray attempt, the hot key that reaches
// the provider, the window a second start asks for); without one it stays headless.
#include "support/xvfb.h"
#include "vless_server.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

namespace {

constexpr quint16 kSingleInstancePort = 54099;

bool portAnswers()
{
    return kivo::testpeers::isListening(kSingleInstancePort);
}

} // namespace

class TestDesktopProgram : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    int m_runs = 0;

    // The program unconfigured in a home of its own, with no display or session bus.
    static QProcessEnvironment privateHome(const QString &home)
    {
        QDir().mkpath(home + QStringLiteral("/.config"));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "DBUS_SESSION_BUS_ADDRESS"})
            env.remove(QString::fromLatin1(name));
        env.insert(QStringLiteral("HOME"), home);
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
        env.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("keyfile"));
        env.insert(QStringLiteral("KIVO_CONFIG"), home + QStringLiteral("/none.json"));
        // No session bus anywhere: no address, a runtime folder without a bus socket.
        QDir().mkpath(home + QStringLiteral("/run"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home + QStringLiteral("/run"));
        return env;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY2(!portAnswers(), "something listens on 54099: these cases need that port");
    }

    void cleanup() { QVERIFY(QTest::qWaitFor([] { return !portAnswers(); }, 5000)); }

    void desktopOnlyWithADisplay_data()
    {
        QTest::addColumn<QString>("platform"); // QT_QPA_PLATFORM, "x11" for a private X server
        QTest::addColumn<bool>("desktop");
        QTest::newRow("no display: headless") << QString() << false;
        QTest::newRow("platform named: offscreen") << QStringLiteral("offscreen") << true;
        QTest::newRow("X server") << QStringLiteral("x11") << true;
        QTest::newRow("X display that does not answer: headless") << QStringLiteral("dead-x11") << false;
    }

    void desktopOnlyWithADisplay()
    {
        QFETCH(QString, platform);
        QFETCH(bool, desktop);

        const QString home = m_dir.path() + QStringLiteral("/home%1").arg(++m_runs);
        QProcessEnvironment env = privateHome(home);
        kivo::test::Xvfb xvfb;
        if (platform == QLatin1String("x11")) {
            const QString problem = xvfb.start();
            QVERIFY2(problem.isEmpty(), qPrintable(problem));
            env.insert(QStringLiteral("DISPLAY"), xvfb.display());
            env.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("x11"));
        } else if (platform == QLatin1String("dead-x11")) {
            env.insert(QStringLiteral("DISPLAY"), QStringLiteral(":987"));
        } else if (!platform.isEmpty()) {
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
        }

        QProcess program;
        program.setProcessEnvironment(env);
        program.setProcessChannelMode(QProcess::MergedChannels);
        program.start(QStringLiteral(KIVO_PROGRAM), {});
        QVERIFY(program.waitForStarted(5000));
        QByteArray out;
        const auto logged = [&](const char *text, int ms) {
            return QTest::qWaitFor([&] {
                out += program.readAll();
                return out.contains(text) || program.state() == QProcess::NotRunning;
            }, ms) && out.contains(text);
        };
        QVERIFY2(logged("Main: started", 30000), out.constData());
        QCOMPARE(out.contains("Main: the display :987 does not answer; running without the desktop integration"),
                 platform == QLatin1String("dead-x11"));

        const QString entry = home + QStringLiteral("/.config/autostart/kivo_vpn.desktop");
        QCOMPARE(QFile::exists(entry), desktop);
        if (desktop) {
            QFile f(entry);
            QVERIFY(f.open(QIODevice::ReadOnly));
            QVERIFY(f.readAll().contains("Exec=\"" + QByteArray(KIVO_PROGRAM) + "\""));
            // Neither Xvfb nor offscreen has a notification area.
            QVERIFY(out.contains("DesktopService: tray init failed: "));
        } else {
            QVERIFY(!out.contains("DesktopService:"));
            QVERIFY(!out.contains("GlobalHotKey:"));
        }

        if (platform == QLatin1String("x11")) {
            QCOMPARE(xvfb.xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+v")}), 0);
            // Unconfigured, the provider finds no link: the toggle reached it.
            QVERIFY2(logged("VpnProvider: Connection attempt 1 failed", 15000), out.constData());
        }

        // A second start's request: the window is asked for only where there is a desktop.
        QTcpSocket second;
        second.connectToHost(QHostAddress::LocalHost, kSingleInstancePort);
        QVERIFY(second.waitForConnected(3000));
        second.write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        QVERIFY(second.waitForReadyRead(5000));
        // Reset, not closed: a port the program closed first would linger in TIME_WAIT and
        // keep the next test from binding it.
        second.abort();
        QVERIFY(logged("Main: another instance asked for the window", 5000));
        if (platform == QLatin1String("x11")) {
            // The real window, on the X server.
            QCOMPARE(xvfb.xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                                   QStringLiteral("^Kivo VPN$")}),
                     0);
        }

        ::kill(pid_t(program.processId()), SIGINT);
        QVERIFY(QTest::qWaitFor([&] { return program.state() == QProcess::NotRunning; }, 10000));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);

        // Without a session bus nothing started one of its own (D-Bus' autolaunch notes a
        // daemon it starts in the home folder; that daemon would outlive the program).
        const QStringList launched = QDir(home + QStringLiteral("/.dbus/session-bus")).entryList(QDir::Files);
        for (const QString &name : launched) {
            QFile note(home + QStringLiteral("/.dbus/session-bus/") + name);
            if (note.open(QIODevice::ReadOnly)) {
                for (const QByteArray &line : note.readAll().split('\n')) {
                    if (line.startsWith("DBUS_SESSION_BUS_PID="))
                        ::kill(pid_t(line.mid(21).toLongLong()), SIGTERM);
                }
            }
        }
        QVERIFY2(launched.isEmpty(), qPrintable(launched.join(u' ')));
    }

    // The program reads no options, and Qt's own must not reach Qt either: with them the
    // program still runs on the X server it was given, with its window there.
    void qtOptionsChangeNothing_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("-platform offscreen") << QStringList{QStringLiteral("-platform"), QStringLiteral("offscreen")};
        QTest::newRow("-display of a dead X server") << QStringList{QStringLiteral("-display"), QStringLiteral(":987")};
    }

    void qtOptionsChangeNothing()
    {
        QFETCH(QStringList, args);
        const QString home = m_dir.path() + QStringLiteral("/home%1").arg(++m_runs);
        QProcessEnvironment env = privateHome(home);
        kivo::test::Xvfb xvfb;
        const QString problem = xvfb.start();
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        env.insert(QStringLiteral("DISPLAY"), xvfb.display());
        env.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("x11"));

        QProcess program;
        program.setProcessEnvironment(env);
        program.setProcessChannelMode(QProcess::MergedChannels);
        program.start(QStringLiteral(KIVO_PROGRAM), args);
        QVERIFY(program.waitForStarted(5000));
        QByteArray out;
        QVERIFY2(QTest::qWaitFor([&] {
            out += program.readAll();
            return out.contains("Main: window shown") || program.state() == QProcess::NotRunning;
        }, 30000) && out.contains("Main: window shown"), out.constData());
        QCOMPARE(xvfb.xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                               QStringLiteral("^Kivo VPN$")}),
                 0);

        ::kill(pid_t(program.processId()), SIGINT);
        QVERIFY(QTest::qWaitFor([&] { return program.state() == QProcess::NotRunning; }, 10000));
        QCOMPARE(program.exitCode(), 0);
    }
};

QTEST_GUILESS_MAIN(TestDesktopProgram)
#include "test_desktop_program.moc"

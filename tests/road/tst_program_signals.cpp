// The real program, connected through the demo stack (its stored link, auto-connect at
// start), ended the ways a session ends it: the interrupt, terminate and hang-up signals.
// Each leaves no engine behind, gives the user's own proxy back (the dead port with the
// kill switch on, as the tray's exit leaves it) and exits with code 0; also when the
// proxy cannot be switched back, and when the engine does not end when asked.
#include "demo_stack.h"

#include "peers/emulators.h"
#include "platform/command_runner.h"
#include "platform/encrypted_file_store.h"
#include "platform/linux/desktop_system_proxy.h"
#include "platform/settings_store.h"
#include "support/wait.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTest>

#include <csignal>

using namespace kivo;
using namespace kivo::test;

namespace {

// Whether `pid` still runs (a zombie left for its new parent to reap has ended).
bool running(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray s = stat.readAll();
    const qsizetype after = s.lastIndexOf(')');
    return after > 0 && s.mid(after + 2, 1) != "Z";
}

} // namespace

class TestProgramSignals : public QObject {
    Q_OBJECT

    DemoStack stack;
    qint64 m_engine = 0;

private Q_SLOTS:
    void initTestCase()
    {
        // The settings written here must use the key file the program will find.
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        QString error;
        QVERIFY2(stack.start(false, &error), qPrintable(error));
        QVERIFY2(!testpeers::isListening(54099), "something listens on 54099: these cases need that port");
    }

    void cleanup()
    {
        // An engine the program left behind must not hold the ports for the next case.
        if (m_engine > 0 && running(m_engine))
            ::kill(pid_t(m_engine), SIGKILL);
        m_engine = 0;
        QVERIFY(QTest::qWaitFor([] { return DemoStack::enginePortsFree(); }, 5000));
    }

    void endsCleanly_data()
    {
        QTest::addColumn<int>("signal");
        QTest::addColumn<QString>("variant");
        QTest::newRow("SIGINT") << int(SIGINT) << "";
        QTest::newRow("SIGTERM (log-out, systemctl stop)") << int(SIGTERM) << "";
        QTest::newRow("SIGHUP (a closed terminal)") << int(SIGHUP) << "";
        QTest::newRow("SIGTERM, kill switch on: the dead port") << int(SIGTERM) << "kill switch";
        QTest::newRow("SIGTERM, KDE's settings locked down: the engine ends all the same") << int(SIGTERM) << "kde locked";
        QTest::newRow("SIGTERM, an engine that ignores it: ended by force before the exit") << int(SIGTERM) << "stuck engine";
    }

    void endsCleanly()
    {
        QFETCH(int, signal);
        QFETCH(QString, variant);
        const QString dataDir = stack.newDataDir();
        const AppConfig c = stack.config(dataDir);
        {
            // A guest whose last link is stored, with auto-connect on.
            const auto store = createSettingsStore(dataDir);
            wait(store->write(QStringLiteral("auto_connect"), QStringLiteral("true")));
            wait(store->write(QStringLiteral("mz_vless_link"), stack.link()));
            wait(store->write(QStringLiteral("mz_username"), QStringLiteral("usignals")));
            if (variant == QLatin1String("kill switch"))
                wait(store->write(QStringLiteral("kill_switch"), QStringLiteral("true")));
        }
        stack.desktop().setUserProxy();
        const QString before = stack.desktop().snapshot();

        QProcessEnvironment env = stack.desktop().environment();
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            env.remove(QString::fromLatin1(name));
        env.insert(QStringLiteral("KIVO_CONFIG"), dataDir + QStringLiteral("/none.json"));
        const QList<QPair<const char *, QString>> settings{
            {"KIVO_API_KEY", QString::fromLatin1(kEmulatorApiKey)},
            {"KIVO_PROJECT_ID", c.projectId},
            {"KIVO_FUNCTIONS_URL", c.functionsUrl},
            {"KIVO_FIRESTORE_ORIGIN", c.firestoreOrigin},
            {"KIVO_PANEL_CA_FILE", c.panelCaFile},
            {"KIVO_ENGINE_DIR", c.engineDir},
            {"KIVO_DATA_DIR", c.dataDir},
            {"KIVO_RESOLVER_CLOUDFLARE", c.resolverCloudflare},
            {"KIVO_CAPTIVE_PORTAL_HOST", c.captivePortalHost},
        };
        for (const auto &s : settings)
            env.insert(QString::fromLatin1(s.first), s.second);
        if (variant == QLatin1String("stuck engine"))
            env.insert(QStringLiteral("KIVO_ADAPTER_IGNORE_TERM"), QStringLiteral("1"));

        QProcess program;
        program.setProcessEnvironment(env);
        program.setProcessChannelMode(QProcess::MergedChannels);
        program.start(QStringLiteral(KIVO_PROGRAM), {});
        QVERIFY(program.waitForStarted(5000));
        QByteArray out;
        const QString pidFile = dataDir + QStringLiteral("/xray/engine.pid");
        const bool connected = QTest::qWaitFor([&] {
            out += program.readAll();
            const DesktopProxy p = stack.desktopProxy();
            return (p.host == QLatin1String("127.0.0.1") && p.port == 10809 && QFile::exists(pidFile)) ||
                   program.state() == QProcess::NotRunning;
        }, 30000);
        QVERIFY2(connected && program.state() == QProcess::Running, out.constData());
        QFile pid(pidFile);
        QVERIFY(pid.open(QIODevice::ReadOnly));
        m_engine = pid.readLine().trimmed().toLongLong();
        QVERIFY(running(m_engine));

        const QString kioslaverc = stack.desktop().kdeFile();
        QByteArray kde;
        if (variant == QLatin1String("kde locked")) {
            // Locked down as an administrator would: KDE's settings cannot be put back.
            QFile file(kioslaverc);
            QVERIFY(file.open(QIODevice::ReadOnly));
            kde = file.readAll();
            file.close();
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write("[$i]\n" + kde);
        }

        ::kill(pid_t(program.processId()), signal);
        QVERIFY2(QTest::qWaitFor([&] { return program.state() == QProcess::NotRunning; }, 10000), out.constData());
        out += program.readAll();
        QVERIFY2(program.exitStatus() == QProcess::NormalExit, out.constData());
        QCOMPARE(program.exitCode(), 0);
        if (variant == QLatin1String("stuck engine"))
            QVERIFY2(!running(m_engine), "the engine outlived the program");
        QVERIFY2(QTest::qWaitFor([this] { return !running(m_engine); }, 3000), "the engine outlived the program");
        if (variant == QLatin1String("kill switch")) {
            const DesktopProxy p = stack.desktopProxy();
            QCOMPARE(p.host, QStringLiteral("127.0.0.1"));
            QCOMPARE(p.port, 1);
            QCOMPARE(stack.desktop().kread(QStringLiteral("httpProxy")), QStringLiteral("http://127.0.0.1 1"));
        } else if (variant == QLatin1String("kde locked")) {
            QVERIFY2(out.contains("KDE's proxy settings not restored"), out.constData());
            QFile file(kioslaverc);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(kde);
        }
        if (!variant.isEmpty()) {
            // What the next start's first connect does: the user's own settings from the journal.
            ProcessCommandRunner tools(QStringList{}, stack.desktop().environment());
            DesktopSystemProxy next(tools, dataDir + QStringLiteral("/system-proxy-journal.json"));
            wait(next.disable());
        }
        QCOMPARE(stack.desktop().snapshot(), before);
    }
};

QTEST_GUILESS_MAIN(TestProgramSignals)
#include "tst_program_signals.moc"

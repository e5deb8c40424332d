// The real program, connected through the demo stack (its stored link, auto-connect at
// start), ended the ways a session ends it: the interrupt, terminate and hang-up signals.
// Each leaves no engine behind, gives the user's own proxy back and exits with code 0.
#include "demo_stack.h"

#include "peers/emulators.h"
#include "platform/encrypted_file_store.h"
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
        QTest::newRow("SIGINT") << int(SIGINT);
        QTest::newRow("SIGTERM (log-out, systemctl stop)") << int(SIGTERM);
        QTest::newRow("SIGHUP (a closed terminal)") << int(SIGHUP);
    }

    void endsCleanly()
    {
        QFETCH(int, signal);
        const QString dataDir = stack.newDataDir();
        const AppConfig c = stack.config(dataDir);
        {
            // A guest whose last link is stored, with auto-connect on.
            const auto store = createSettingsStore(dataDir);
            wait(store->write(QStringLiteral("auto_connect"), QStringLiteral("true")));
            wait(store->write(QStringLiteral("mz_vless_link"), stack.link()));
            wait(store->write(QStringLiteral("mz_username"), QStringLiteral("usignals")));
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

        ::kill(pid_t(program.processId()), signal);
        QVERIFY2(QTest::qWaitFor([&] { return program.state() == QProcess::NotRunning; }, 10000), out.constData());
        out += program.readAll();
        QVERIFY2(program.exitStatus() == QProcess::NormalExit, out.constData());
        QCOMPARE(program.exitCode(), 0);
        QVERIFY2(QTest::qWaitFor([this] { return !running(m_engine); }, 3000), "the engine outlived the program");
        QCOMPARE(stack.desktop().snapshot(), before);
    }
};

QTEST_GUILESS_MAIN(TestProgramSignals)
#include "tst_program_signals.moc"

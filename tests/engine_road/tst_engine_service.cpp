/*
 * Tests the VPN engine service end to end. It runs a real engine, or shell-script engines, against
 * local VLESS servers and sends HTTP through the engine's local HTTP inbound. It then checks the
 * private desktop's GNOME and KDE proxy settings before and after. The desktop fixture, the
 * command runner, the servers and the engine folder are built once in initTestCase and shared by
 * every test. Each test builds its own service through client() or interposedService() and waits
 * for its startup cleanup before starting it. InterposedProxy wraps the real desktop proxy to
 * record each switch and the server it leaves, and can kill the engine between port open and proxy
 * enable. Tests compare desktop snapshots to show the user's own settings return, and cleanup()
 * requires the engine's ports to be free between tests.
 */
#include "desktop_fixture.h"
#include "task_error.h"
#include "geoip_dat.h"
#include "vless_server.h"

#include "core/failures.h"
#include "core/log.h"
#include "platform/command_runner.h"
#include "platform/linux/desktop_system_proxy.h"
#include "platform/linux/pid_file_engine_sweep.h"
#include "services/log_service.h"
#include "services/vpn_windows_service.h"
#include "platform/share.h"

#include <QCoro/QCoroAbstractSocket>
#include <QCoro/QCoroTask>
#include <QCoro/QCoroTimer>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QHttpServer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QNetworkProxy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <functional>
#include <optional>

using namespace kivo;
using namespace kivo::testpeers;

namespace {

// Running and not a zombie.
bool processAlive(qint64 pid)
{
    // The state letter is found after the last ')' because the command name in parentheses may
    // itself hold spaces or parentheses. For example, in "123 (sleep) S 1 ..." the last ')' is at
    // index 10, so index 12 holds 'S'.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    // The QFile is only built here, and short-circuiting skips the open for a pid of 0 or less. A
    // service without an engine gives 0 through value_or(0), which reads as not alive.
    if (pid <= 0 || !stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    // close + 2 < size keeps the index in range for a truncated read. A zombie has exited but is
    // not yet reaped, so it counts as gone.
    return close > 0 && close + 2 < text.size() && text[close + 2] != 'Z';
}

// Polls every 10 ms with qWait so events keep being processed while waiting. Returns true as soon
// as the process is gone, and false once `ms` pass with it still alive.
bool waitGone(qint64 pid, int ms)
{
    QDeadlineTimer deadline(ms);
    while (processAlive(pid)) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(10);
    }
    return true;
}

// One plain HTTP request for http://TARGET/PATH through the engine's HTTP inbound; the
// whole answer.
QCoro::Task<QByteArray> getThroughLocalProxy(QByteArray target, QByteArray path)
{
    // A local socket per request; its destructor closes whatever is left when the coroutine ends.
    QTcpSocket socket;
    // Goes straight to the engine's port, so Qt's own proxy settings cannot route this connection
    // somewhere else.
    socket.setProxy(QNetworkProxy::NoProxy);
    socket.connectToHost(QHostAddress::LocalHost, quint16(kHttpPort));
    // An empty answer after 3 s without a connection makes the callers' startsWith("HTTP/1.1 200")
    // checks fail with the empty text shown.
    if (!co_await qCoro(socket).waitForConnected(3000))
        co_return QByteArray();
    // Absolute-form request line, as a forward HTTP proxy expects. Connection: close makes the far
    // side end the stream, so the disconnect marks the end of the whole answer.
    socket.write("GET http://" + target + path + " HTTP/1.1\r\nHost: " + target + "\r\nConnection: close\r\n\r\n");
    // The wait's result is ignored: after 10 s whatever has arrived so far is returned.
    co_await qCoro(socket).waitForDisconnected(10000);
    co_return socket.readAll();
}

QCoro::Task<QByteArray> getThroughLocalProxy(quint16 targetPort)
{
    return getThroughLocalProxy("127.0.0.1:" + QByteArray::number(targetPort), "/probe");
}

// Shares nothing: the export's file is all a test needs.
struct NoShare : Share {
    // Does nothing, so exportLogs only writes its file and nothing else happens with it.
    void shareFile(const QString &, const QString &) override {}
};

// Hands every call to the real desktop proxy; `beforeEnable` runs first, inside the
// window between the engine opening its port and the proxy pointing at it.
class InterposedProxy : public SystemProxy {
public:
    // Holds a reference only, so the wrapped proxy must outlive this object.
    explicit InterposedProxy(SystemProxy &inner) : m_inner(inner) {}
    // Awaited before the real enable. Tests set it to killAndAwaitExit so that the engine is dead
    // by the time the real switch runs.
    std::function<QCoro::Task<>()> beforeEnable;
    // Counts disable() calls only. The synchronous disableNow() passes through uncounted and
    // unrecorded.
    int disables = 0;
    // Counted before beforeEnable and the real switch run, so a refused or failed enable still
    // counts. foreignListenerFailsTheStart relies on this to prove no enable was even tried.
    int enables = 0;
    // Every switch as it is asked for: "enable SERVER", "block SERVER", "disable".
    QStringList calls;
    // Where the desktop's proxy points after each switch, whether it took or not.
    QStringList servers;

    // The call is recorded before any await, so the order in `calls` is the order the service
    // asked, even when a switch later throws.
    QCoro::Task<> enable(QString server, QStringList bypass, OnFailure onFailure) override
    {
        ++enables;
        calls << QStringLiteral("enable ") + server;
        if (beforeEnable)
            co_await beforeEnable();
        // noted() records where the desktop points after the real switch, whether it succeeded or
        // threw.
        co_await noted(m_inner.enable(server, bypass, onFailure));
    }
    QCoro::Task<> enableKeepingBypass(QString server) override
    {
        calls << QStringLiteral("block ") + server;
        co_await noted(m_inner.enableKeepingBypass(server));
    }
    QCoro::Task<> disable() override
    {
        ++disables;
        calls << QStringLiteral("disable");
        co_await noted(m_inner.disable());
    }
    // The synchronous and read-only calls go straight through, with nothing added to calls or
    // servers.
    bool disableNow() override { return m_inner.disableNow(); }
    bool enableKeepingBypassNow(QString server) override { return m_inner.enableKeepingBypassNow(server); }
    QCoro::Task<bool> isEnabled() override { return m_inner.isEnabled(); }
    QCoro::Task<QString> server() override { return m_inner.server(); }

private:
    // The exception is stored first and rethrown after, because C++ does not allow co_await inside
    // a catch handler. Reading the server still has to happen after a failed switch, and the
    // caller still sees the same failure.
    QCoro::Task<> noted(QCoro::Task<> change)
    {
        std::exception_ptr failure;
        try {
            co_await std::move(change);
        } catch (...) {
            failure = std::current_exception();
        }
        // Appends the server the desktop reports now, so tests can check every state the desktop
        // passed through.
        servers << co_await m_inner.server();
        if (failure)
            std::rethrow_exception(failure);
    }

    SystemProxy &m_inner;
};

// Locks the desktop's kioslaverc down as an administrator would, until it goes.
class LockedKioslaverc {
public:
    // The "[$i]" line put first marks the file immutable in KDE's configuration format, so KDE's
    // tools refuse to change it while this object lives.
    explicit LockedKioslaverc(const QString &home) : m_path(home + QStringLiteral("/.config/kioslaverc"))
    {
        QFile f(m_path);
        // An unreadable or missing file leaves m_before empty; the lock is then the marker line
        // alone.
        if (f.open(QIODevice::ReadOnly))
            m_before = f.readAll();
        write("[$i]\n" + m_before);
    }
    // Writes back the exact bytes read in the constructor, so leaving scope restores the user's
    // file.
    ~LockedKioslaverc() { write(m_before); }

private:
    void write(const QByteArray &content) const
    {
        QFile f(m_path);
        if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            f.write(content);
    }
    QString m_path;
    QByteArray m_before;
};

// SIGKILLs the service's engine, then resumes only once the service has logged the exit. A caller
// awaiting this inside beforeEnable therefore reaches the real enable with the engine's death
// already seen by the service.
QCoro::Task<> killAndAwaitExit(VpnWindowsService *service)
{
    const qint64 pid = service->enginePid().value_or(0);
    ::kill(pid_t(pid), SIGKILL);
    // Until the exit watcher has seen it.
    while (Log::lines().filter(QStringLiteral("VpnWindowsService: Xray exited with code")).isEmpty())
        co_await QCoro::sleepFor(std::chrono::milliseconds(10));
}

} // namespace

// The engine road end to end: a real engine (Debian's v2ray behind the xray adapter)
// tunnelling to a local VLESS+TLS server, the real Linux system proxy in a private
// desktop, and the clean-up paths after a crash.
class EngineServiceTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    // Built once in initTestCase and shared by all tests; its snapshot() is the yardstick for "the
    // user's own settings".
    std::unique_ptr<PrivateDesktop> desktop;
    // Runs the desktop's commands under the private desktop's environment; every
    // DesktopSystemProxy here uses it.
    std::unique_ptr<ProcessCommandRunner> runner;
    // The VLESS+TLS server reached by name in its link; its access log proves traffic went through
    // the tunnel.
    VlessServer vless;
    VlessServer wsVless; // TLS over WebSocket, its certificate for one name only
    // The target behind the tunnel; it answers /probe with "tunnel-ok".
    QHttpServer http;
    // Chosen by the system in initTestCase, since the server listens on port 0.
    quint16 httpPort = 0;
    // Holds the adapter copied as both xray and sing-box, plus a geoip.dat.
    QString engineDir;

    // The service's working folder. config.json, sing-box.json, engine.pid and the engine's
    // geoip.dat copy are read from here by the tests.
    QString workDir() const { return dir.path() + QStringLiteral("/work"); }
    // Holds the system proxy's journal, which the tests check is kept or removed.
    QString stateDir() const { return dir.path() + QStringLiteral("/state"); }

    // The service gets raw pointers to the proxy and the sweep. Declaring service last destroys it
    // first, before the objects it points at.
    struct Client {
        std::unique_ptr<DesktopSystemProxy> proxy;
        std::unique_ptr<PidFileEngineSweep> sweep;
        std::unique_ptr<VpnWindowsService> service;
    };

    // A null `engines` selects the shared engineDir, so startFailures passes a null folder for its
    // "" rows. `readyTimeoutMs` bounds how long a start waits for the engine's port.
    Client client(const QString &engines = QString(), int readyTimeoutMs = 5000)
    {
        Client c;
        c.proxy = std::make_unique<DesktopSystemProxy>(*runner, stateDir() + QStringLiteral("/system-proxy-journal.json"));
        c.sweep = std::make_unique<PidFileEngineSweep>(workDir() + QStringLiteral("/engine.pid"));
        EngineServiceOptions options;
        options.engineDir = engines.isNull() ? engineDir : engines;
        options.workDir = workDir();
        // The same fallback address shows up in ignore-hosts, with and without a ":*" port form,
        // in connectTunnelAndCleanUp.
        options.fallbackServer = QStringLiteral("192.0.2.10");
        options.readyTimeoutMs = readyTimeoutMs;
        c.service = std::make_unique<VpnWindowsService>(options, c.proxy.get(), c.sweep.get());
        // The spy is created before the check, so a finish signalled between the check and the
        // wait cannot be missed.
        QSignalSpy done(c.service.get(), &VpnWindowsService::startupCleanupFinished);
        // If cleanup finished during construction no signal will come, so the wait is skipped. A
        // wait that times out after 20 s is not an error here.
        if (!c.service->startupCleanupDone())
            done.wait(20000);
        return c;
    }

    bool portsFree() const
    {
        // The engine's three fixed ports. Any listener on one means an engine, or some other
        // program, is still there.
        for (quint16 p : {quint16(kSocksPort), quint16(kHttpPort), quint16(kApiPort)}) {
            if (isListening(p))
                return false;
        }
        return true;
    }

    // A folder whose "xray" is a shell script.
    QString scriptEngine(const QByteArray &script)
    {
        const QString folder = dir.path() + QStringLiteral("/script-engine-") + QString::number(QRandomGenerator::global()->generate());
        QDir().mkpath(folder);
        QFile file(folder + QStringLiteral("/xray"));
        if (file.open(QIODevice::WriteOnly))
            file.write("#!/bin/sh\n" + script);
        file.close();
        // Owner read, write and execute only, so the service can run the script.
        // startFailuresWithAndWithoutTheKillSwitch later drops the execute bit to make the spawn
        // fail.
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        return folder;
    }

    // The service over the real desktop proxy seen through `proxy`.
    std::unique_ptr<VpnWindowsService> interposedService(InterposedProxy &proxy, PidFileEngineSweep &sweep, const QString &engines,
                                                         int readyTimeoutMs = 5000)
    {
        EngineServiceOptions options;
        options.engineDir = engines;
        options.workDir = workDir();
        options.fallbackServer = QStringLiteral("192.0.2.10");
        options.readyTimeoutMs = readyTimeoutMs;
        auto service = std::make_unique<VpnWindowsService>(options, &proxy, &sweep);
        // Waits up to 20 s for startup cleanup; a timeout is not checked here.
        QTest::qWaitFor([&] { return service->startupCleanupDone(); }, 20000);
        return service;
    }

    QString gnomeServer() const
    {
        if (desktop->gget(QStringLiteral("org.gnome.system.proxy mode")) != QLatin1String("'manual'"))
            return QString();
        QString host = desktop->gget(QStringLiteral("org.gnome.system.proxy.http host"));
        return host.remove(QLatin1Char('\'')) + QLatin1Char(':') + desktop->gget(QStringLiteral("org.gnome.system.proxy.http port"));
    }

    // Starts the helper with the desktop's environment and returns its first stdout line, trimmed.
    // It waits up to 20 s, giving up early if the helper exits. Tests expect "started PID" on
    // success.
    QString helperStart(QProcess &helper)
    {
        helper.setProcessEnvironment(desktop->environment());
        helper.start(QStringLiteral(KIVO_ROAD_HELPER), {engineDir, workDir(), stateDir(), vless.link()});
        QDeadlineTimer deadline(20000);
        while (!helper.canReadLine() && helper.state() != QProcess::NotRunning && !deadline.hasExpired())
            helper.waitForReadyRead(100);
        return QString::fromUtf8(helper.readLine()).trimmed();
    }

private Q_SLOTS:
    // Every test shares what is built here; a failed check stops the whole run.
    void initTestCase()
    {
        Log::setConsoleEnabled(qEnvironmentVariableIsSet("KIVO_TEST_LOG"));
        // The engine's ports are fixed, so any other listener on them would make every later test
        // wrong.
        QVERIFY2(portsFree(), "something listens on 10808, 10809 or 15490: the engine tests need those ports");
        QVERIFY(dir.isValid());
        desktop = std::make_unique<PrivateDesktop>();
        desktop->applyToProcess();
        runner = std::make_unique<ProcessCommandRunner>(QStringList{}, desktop->environment());

        const QString serverDir = dir.path() + QStringLiteral("/vless");
        QDir().mkpath(serverDir);
        QString error;
        QVERIFY2(vless.start(serverDir, &error), qPrintable(error));
        const QString wsDir = dir.path() + QStringLiteral("/vless-ws");
        QDir().mkpath(wsDir);
        QVERIFY2(wsVless.start(wsDir, &error, VlessServer::WebSocket{QStringLiteral("/vlws"), QStringLiteral("vless-ws.example")}),
                 qPrintable(error));
        QFile bundle(dir.path() + QStringLiteral("/trusted.pem"));
        QVERIFY(bundle.open(QIODevice::WriteOnly));
        // Both servers use their own certificates, so one bundle holds the two.
        for (const QString &cert : {vless.certificateFile(), wsVless.certificateFile()}) {
            QFile in(cert);
            QVERIFY(in.open(QIODevice::ReadOnly));
            bundle.write(in.readAll());
        }
        bundle.close();
        // Processes started from here that honour SSL_CERT_FILE verify the two local servers
        // against this bundle.
        qputenv("SSL_CERT_FILE", bundle.fileName().toLocal8Bit());

        // The probe target; getThroughLocalProxy(port) asks for exactly this path.
        http.route(QStringLiteral("/probe"), [] { return QStringLiteral("tunnel-ok"); });
        httpPort = http.listen(QHostAddress::LocalHost, 0);
        QVERIFY(httpPort != 0);

        engineDir = dir.path() + QStringLiteral("/engines");
        QDir().mkpath(engineDir);
        // The same adapter serves both engine names, so links that choose sing-box run it too, as
        // the "hy2 runs sing-box" row checks.
        QVERIFY(QFile::copy(QStringLiteral(KIVO_V2RAY_ADAPTER), engineDir + QStringLiteral("/xray")));
        QVERIFY(QFile::copy(QStringLiteral(KIVO_V2RAY_ADAPTER), engineDir + QStringLiteral("/sing-box")));
        QFile geoip(engineDir + QStringLiteral("/geoip.dat"));
        QVERIFY(geoip.open(QIODevice::WriteOnly));
        // The service copies this file into the work folder; exportedLogNamesNoVisitedSite removes
        // it to make the engine fail to load its configuration.
        geoip.write(privateGeoIpDat());
    }

    void init()
    {
        // Puts the user's own proxy back before each test, so every test's "before" snapshot
        // starts from it.
        desktop->setUserProxy();
        // Log is shared by the whole process; clearing it lets each test's filters and counts see
        // only its own lines.
        Log::clear();
    }

    void cleanup()
    {
        // Any test that leaves an engine running fails here. The 5 s allows an engine that was
        // just ended to let go of its ports.
        QVERIFY2(QTest::qWaitFor([this] { return portsFree(); }, 5000), "an engine outlived its test");
    }

    void connectTunnelAndCleanUp()
    {
        const QString before = desktop->snapshot();
        Client c = client();
        // Each bypass domain becomes two ignore-hosts entries: the name and "*." in front of it.
        c.service->bypassDomains = {QStringLiteral("bypass.example")};
        KIVO_RUN(c.service->start(vless.link()));

        const qint64 pid = c.service->enginePid().value_or(0);
        QVERIFY(processAlive(pid));
        QVERIFY(c.service->isProxySet());

        // QCoro::waitFor runs the coroutine to completion with its own event loop.
        const QByteArray answer = QCoro::waitFor(getThroughLocalProxy(httpPort));
        QVERIFY2(answer.startsWith("HTTP/1.1 200") && answer.endsWith("tunnel-ok"), answer.constData());
        // The server's access log naming the probe's port shows the request went through the VLESS
        // server, not straight to the target.
        QVERIFY2(vless.accessLog().contains(QStringLiteral("accepted tcp:127.0.0.1:%1").arg(httpPort)), qPrintable(vless.accessLog()));

        QCOMPARE(desktop->gget(QStringLiteral("org.gnome.system.proxy mode")), QStringLiteral("'manual'"));
        QCOMPARE(desktop->gget(QStringLiteral("org.gnome.system.proxy.http host")), QStringLiteral("'127.0.0.1'"));
        QCOMPARE(desktop->gget(QStringLiteral("org.gnome.system.proxy.http port")), QStringLiteral("10809"));
        QCOMPARE(desktop->gget(QStringLiteral("org.gnome.system.proxy ignore-hosts")),
                 QStringLiteral("['localhost', '127.0.0.0/8', '::1', '192.0.2.10', '192.0.2.10:*', 'bypass.example', '*.bypass.example']"));

        QFile config(workDir() + QStringLiteral("/config.json"));
        QVERIFY(config.open(QIODevice::ReadOnly));
        // The second inbound must listen on loopback only, so nothing else on the network can use
        // the tunnel.
        const QJsonObject inbound = QJsonDocument::fromJson(config.readAll())[QStringLiteral("inbounds")][1].toObject();
        QCOMPARE(inbound[QStringLiteral("listen")].toString(), QStringLiteral("127.0.0.1"));
        // 0x0077 covers Qt's group and other permission bits, so the configuration must be
        // readable by its owner alone.
        QCOMPARE(config.permissions() & 0x0077, QFileDevice::Permissions());
        QVERIFY(QFile::exists(workDir() + QStringLiteral("/geoip.dat")));
        // The link's uuid written to the log comes out masked, so secrets do not reach the log.
        Log::line(QStringLiteral("echo ") + vless.uuid());
        QCOMPARE(Log::lines().last(), QStringLiteral("echo ***"));
        // The engine's stdout is logged line by line with the "XRAY STDOUT: " prefix; a V2Ray 4
        // banner shows the real engine ran.
        QVERIFY(!Log::lines().filter(QRegularExpression(QStringLiteral("^XRAY STDOUT: V2Ray 4"))).isEmpty());

        const auto stats = QCoro::waitFor(c.service->getTrafficStats());
        // Both counters, and only those two keys, come back as zero.
        QCOMPARE(stats, (QMap<QString, qint64>{{QStringLiteral("down"), 0}, {QStringLiteral("up"), 0}}));

        // Spied only now, so the check below covers just the deliberate end.
        QSignalSpy died(c.service.get(), &VpnWindowsService::engineExited);
        KIVO_RUN(c.service->emergencyCleanup());
        QVERIFY(!c.service->isProxySet());
        QVERIFY(!c.service->enginePid());
        QCOMPARE(desktop->snapshot(), before);
        // emergencyCleanup has returned, but the process may take a little longer to exit.
        QVERIFY(waitGone(pid, 3000));
        // Exactly one exit line: the exit watcher still logs a deliberate end, once.
        QVERIFY(QTest::qWaitFor([&] { return Log::lines().filter(QStringLiteral("VpnWindowsService: Xray exited with code")).size() == 1; }, 3000));
        QCOMPARE(died.size(), 0); // ended by us, not died
    }

    // A panel's TLS link over WebSocket, reached by address: traffic passes only when the
    // engine sends the link's server name and asks for the link's path.
    void tlsOverWebSocketReachesItsServer()
    {
        // The WebSocket server's certificate covers one name only and its path is "/vlws", so the
        // probe passes only if the engine sends both.
        Client c = client();
        KIVO_RUN(c.service->start(wsVless.link()));
        QVERIFY(c.service->isProxySet());
        const QByteArray answer = QCoro::waitFor(getThroughLocalProxy(httpPort));
        QVERIFY2(answer.startsWith("HTTP/1.1 200") && answer.endsWith("tunnel-ok"), answer.constData());
        QVERIFY2(wsVless.accessLog().contains(QStringLiteral("accepted tcp:127.0.0.1:%1").arg(httpPort)),
                 qPrintable(wsVless.accessLog()));
        KIVO_RUN(c.service->emergencyCleanup());
    }

    // The log the user exports names no site the user visited, whatever the engine says
    // about it: a site by name that cannot be reached and one by address where nothing
    // listens, each with a path. What the engine says of itself stays readable: its
    // banner, the warnings (with the site hidden), a server that does not answer, and a
    // configuration it cannot load.
    void exportedLogNamesNoVisitedSite()
    {
        // One service for all three starts below, with the log kept between them so the export
        // covers all of them.
        Client c = client();
        KIVO_RUN(c.service->start(vless.link()));
        // Port 1 on a name that cannot be reached. The answer does not matter; only the engine's
        // warning about it does.
        QCoro::waitFor(getThroughLocalProxy("visited-site.test:1", "/secret/visited/path?q=1"));
        QCoro::waitFor(getThroughLocalProxy("127.0.0.2:1", "/other/visited/path"));
        // Polls up to 15 s until at least `times` log lines hold `what`.
        const auto warned = [](const QString &what, int times) {
            return QTest::qWaitFor([&] { return Log::lines().filter(what).size() >= times; }, 15000);
        };
        QVERIFY2(warned(QStringLiteral("failed to read response from"), 2), qPrintable(Log::lines().join(u'\n')));
        KIVO_RUN(c.service->emergencyCleanup());

        // A server where nothing listens, by address.
        QTcpServer closed;
        // Takes a free port from the system and closes it again, so nothing listens there.
        QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
        const quint16 deadPort = closed.serverPort();
        closed.close();
        QString deadServer = vless.link();
        // Replaces the link's "@localhost:PORT" with the dead address, keeping the rest of the
        // link.
        deadServer.replace(QRegularExpression(QStringLiteral("@localhost:\\d+")), QStringLiteral("@127.0.0.1:%1").arg(deadPort));
        KIVO_RUN(c.service->start(deadServer));
        QCoro::waitFor(getThroughLocalProxy("visited-site.test:1", "/secret/visited/path?q=1"));
        // The message names the dead server's address. That address is where the engine connects,
        // not a site the user visited, so it stays readable in the export.
        const QString refused = QStringLiteral("dial tcp 127.0.0.1:%1: connect: connection refused").arg(deadPort);
        QVERIFY2(warned(refused, 1), qPrintable(Log::lines().join(u'\n')));
        KIVO_RUN(c.service->emergencyCleanup());

        // An engine folder without the engine's geoip.dat: the engine cannot load its
        // configuration and says so.
        const QString noGeoIp = dir.path() + QStringLiteral("/engines-without-geoip");
        QDir().mkpath(noGeoIp);
        // QFile::copy does not overwrite an existing file, so a copy from an earlier run is
        // removed first.
        QFile::remove(noGeoIp + QStringLiteral("/xray"));
        QVERIFY(QFile::copy(QStringLiteral(KIVO_V2RAY_ADAPTER), noGeoIp + QStringLiteral("/xray")));
        // Otherwise the copy left from the earlier starts would still let the engine load its
        // configuration.
        QFile::remove(workDir() + QStringLiteral("/geoip.dat"));
        // The engine told to end above may still hold its ports on a busy machine; the
        // second service would take it for another program's.
        QVERIFY2(QTest::qWaitFor([this] { return portsFree(); }, 5000), "the last engine kept its ports");
        Client bare = client(noGeoIp);
        // taskError gives the failed start's exception text; the engine exits before opening its
        // HTTP port.
        const QString noConfiguration = taskError(bare.service->start(vless.link()));
        QVERIFY2(noConfiguration.contains(QLatin1String("before it opened port 10809")), qPrintable(noConfiguration));

        QTemporaryDir temp;
        NoShare share;
        // Written into a temporary folder; NoShare makes the export stop at the file.
        const std::optional<QString> file = LogService::exportLogs(share, temp.path());
        QVERIFY(file);
        QFile exported(*file);
        QVERIFY(exported.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(exported.readAll());
        // What the engine said, piece by piece (a piece may hold several lines).
        const QStringList pieces = Log::lines().filter(QRegularExpression(QStringLiteral("^XRAY (STDOUT|STDERR): ")));
        for (const QString &piece : pieces)
            QVERIFY(text.contains(piece));
        const QString said = pieces.join(u'\n');
        // None of the visited names, addresses, paths or queries may appear anywhere in the
        // exported text.
        for (const char *visited : {"visited-site", "127.0.0.2", "visited/path", "q=1"})
            QVERIFY2(!text.contains(QLatin1String(visited)), qPrintable(visited + QStringLiteral(" in:\n") + text));
        // The sites' port, in any form the engine writes it.
        QVERIFY2(!said.contains(QRegularExpression(QStringLiteral(":1(?!\\d)"))), qPrintable(said));
        QVERIFY2(said.contains(QLatin1String("V2Ray 4.34.0 started")), qPrintable(said));
        QVERIFY2(said.contains(QLatin1String("failed to read response from [hidden]")), qPrintable(said));
        QVERIFY2(said.contains(refused), qPrintable(said));
        QVERIFY2(said.contains(QLatin1String("failed to load geoip: private")) && said.contains(QLatin1String("geoip.dat")),
                 qPrintable(said));
    }

    void engineThatExitsAtOnceFailsStart()
    {
        const QString before = desktop->snapshot();
        // A script engine that writes to stderr and exits with 23 at once.
        Client c = client(scriptEngine("echo 'failed to start: bad configuration' >&2\nexit 23\n"));
        QSignalSpy died(c.service.get(), &VpnWindowsService::engineExited);

        const QString error = taskError(c.service->start(vless.link()));
        // The exit code is taken from the engine, and the message says the port was never opened.
        QCOMPARE(error, QStringLiteral("Exception: Xray exited with code 23 before it opened port 10809"));
        QVERIFY(Log::lines().contains(QStringLiteral("XRAY STDERR: failed to start: bad configuration")));
        QVERIFY(!c.service->isProxySet());
        QVERIFY(!c.service->enginePid());
        QCOMPARE(desktop->snapshot(), before);
        // A failed start reports the death itself, so engineExited is not emitted.
        QCOMPARE(died.size(), 0);
    }

    void engineKilledWhileUpSwitchesTheProxyOff()
    {
        const QString before = desktop->snapshot();
        Client c = client();
        KIVO_RUN(c.service->start(vless.link()));
        QSignalSpy died(c.service.get(), &VpnWindowsService::engineExited);
        const qint64 pid = c.service->enginePid().value_or(0);

        QElapsedTimer sinceKill;
        sinceKill.start();
        ::kill(pid_t(pid), SIGKILL);
        // The exit watcher must notice within a second.
        QVERIFY(died.wait(1000));
        // A death by signal is reported as the negative signal number.
        QCOMPARE(died.first().first().toInt(), -SIGKILL);
        // Waited for to the end in any case: the switch-off must not outlive the client.
        QVERIFY(QTest::qWaitFor([&] { return !c.service->isProxySet(); }, 10000));
        // The proxy must be off within a second of the kill, not just eventually.
        QVERIFY2(sinceKill.elapsed() <= 1000, qPrintable(QStringLiteral("proxy off %1 ms after the kill").arg(sinceKill.elapsed())));
        QCOMPARE(desktop->snapshot(), before);
        // The service logs this line when it treats the death as unexpected and turns the proxy
        // off.
        QVERIFY(Log::lines().contains(QStringLiteral("VpnWindowsService: VPN engine died unexpectedly, disabling proxy")));
        QVERIFY(!c.service->enginePid());
    }

    // An engine that dies after opening its port but before the proxy points at it fails
    // the start, and the proxy ends up the user's own again.
    void engineDyingWhileTheProxyIsSetFailsStart()
    {
        const QString before = desktop->snapshot();
        // Built on the stack rather than through client(), so InterposedProxy can sit between the
        // service and the desktop.
        DesktopSystemProxy desktopProxy(*runner, stateDir() + QStringLiteral("/system-proxy-journal.json"));
        InterposedProxy proxy(desktopProxy);
        PidFileEngineSweep sweep(workDir() + QStringLiteral("/engine.pid"));
        EngineServiceOptions options;
        options.engineDir = engineDir;
        options.workDir = workDir();
        // Declared after the proxy and the sweep, so it is destroyed before them. The options
        // leave the fallback server and the ready timeout at their defaults.
        VpnWindowsService service(options, &proxy, &sweep);
        QVERIFY(QTest::qWaitFor([&] { return service.startupCleanupDone(); }, 20000));
        // The engine is killed and its exit seen before the real enable runs, inside the gap
        // between port open and proxy switch.
        proxy.beforeEnable = [&service] { return killAndAwaitExit(&service); };
        QSignalSpy died(&service, &VpnWindowsService::engineExited);

        // The death is caught after the port opened, and the message says so; -SIGKILL is reported
        // as a negative code.
        QCOMPARE(taskError(service.start(vless.link())),
                 QStringLiteral("Exception: Xray exited with code -%1 right after it opened port 10809").arg(SIGKILL));
        QVERIFY(!service.isProxySet());
        QVERIFY(!service.enginePid());
        QCOMPARE(desktop->snapshot(), before);
        QCOMPARE(died.size(), 0); // the failed start tells it
    }

    void secondStartReplacesTheEngine()
    {
        Client c = client();
        KIVO_RUN(c.service->start(vless.link()));
        const qint64 first = c.service->enginePid().value_or(0);
        QSignalSpy died(c.service.get(), &VpnWindowsService::engineExited);
        // A second start on the same service while the first engine still runs.
        KIVO_RUN(c.service->start(vless.link()));
        const qint64 second = c.service->enginePid().value_or(0);
        QVERIFY(first != second);
        // The old engine is gone by the time the second start returns.
        QVERIFY(!processAlive(first));
        QVERIFY(processAlive(second));
        QVERIFY(c.service->isProxySet());
        // The old engine was replaced deliberately, so engineExited stays silent.
        QCOMPARE(died.size(), 0);
        KIVO_RUN(c.service->emergencyCleanup());
        QVERIFY(waitGone(second, 3000));
    }

    void startFailures_data()
    {
        // "none" and "sing-box only" make a fresh folder in startFailures; "" keeps the shared
        // engine folder.
        QTest::addColumn<QString>("engines"); // "" = the test engines, "none" = an empty folder, "sing-box only"
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("configFile"); // written or not
        // Whether a start writes configFile before failing.
        QTest::addColumn<bool>("written");
        QTest::newRow("xray missing") << "none" << "vless://id@h.example" << "Exception: xray executable not found" << "config.json" << false;
        QTest::newRow("sing-box missing") << "none" << "hy2://pw@h.example" << "Exception: sing-box executable not found" << "sing-box.json" << false;
        // The upper-case scheme is not taken as hy2, so xray is chosen, and this folder holds
        // sing-box only.
        QTest::newRow("upper-case scheme runs xray") << "sing-box only" << "HY2://pw@h.example" << "Exception: xray executable not found" << "config.json" << false;
        // A non-numeric port makes the vless link unreadable before any configuration is written.
        QTest::newRow("unreadable vless link") << "" << "vless://id@h.example:port" << "Exception: Invalid connection link" << "config.json" << false;
        QTest::newRow("transport the configuration cannot express")
            << "" << "vless://id@h.example?security=tls&type=h2&path=%2Fh2"
            << "Exception: The connection link's transport \"h2\" is not supported" << "config.json" << false;
        QTest::newRow("unreadable hy2 link") << "" << "hy2://pw@h.example:port" << "Exception: Invalid port" << "sing-box.json" << false;
        QTest::newRow("hy2 runs sing-box") << "" << "hy2://pw@h.example" << "Exception: sing-box exited with code 3 before it opened port 10809"
                                           << "sing-box.json" << true;
    }

    void startFailures()
    {
        QFETCH(QString, engines);
        QFETCH(QString, link);
        QFETCH(QString, error);
        QFETCH(QString, configFile);
        QFETCH(bool, written);
        QString folder;
        // A new folder per row, so a copy from one row cannot leak into another.
        if (engines == QLatin1String("none") || engines == QLatin1String("sing-box only")) {
            folder = dir.path() + QStringLiteral("/engines-") + QString::number(QRandomGenerator::global()->generate());
            QDir().mkpath(folder);
            if (engines == QLatin1String("sing-box only"))
                QFile::copy(QStringLiteral(KIVO_V2RAY_ADAPTER), folder + QStringLiteral("/sing-box"));
        }
        // Removes a configuration left by an earlier row, so the exists check below reflects only
        // this start.
        QFile::remove(workDir() + QLatin1Char('/') + configFile);
        const QString before = desktop->snapshot();
        // For rows with "" the folder is still null, and client() falls back to engineDir.
        Client c = client(folder);

        QCOMPARE(taskError(c.service->start(link)), error);
        // A failure before the engine runs must leave no configuration file behind.
        QCOMPARE(QFile::exists(workDir() + QLatin1Char('/') + configFile), written);
        QVERIFY(!c.service->isProxySet());
        QCOMPARE(desktop->snapshot(), before);
        if (written) {
            QFile invocation(workDir() + QStringLiteral("/.invocation"));
            QVERIFY(invocation.open(QIODevice::ReadOnly));
            // The expected content is the arguments run, -c and sing-box.json, one per line, so
            // the service ran sing-box with its own configuration file.
            QCOMPARE(invocation.readAll(), QByteArray("run\n-c\nsing-box.json\n"));
            QVERIFY(Log::lines().contains(QStringLiteral("SING-BOX STDERR: sing-box stand-in: no Hysteria2 engine here")));
            QVERIFY(Log::lines().contains(QStringLiteral("VpnWindowsService: sing-box exited with code 3")));
        }
    }

    // A desktop with neither GNOME's proxy settings nor KDE's tools: nothing would send
    // traffic through the tunnel, so the start fails, saying what is missing, and ends the
    // engine it started.
    void noSystemProxyFailsTheStart()
    {
        // PATH holds a link to the v2ray tool only, and XDG_DATA_DIRS holds an empty share folder.
        // Neither GNOME's schemas nor KDE's kwriteconfig can be found.
        QTemporaryDir bare; // a PATH with the engine's own tool only, and no GNOME schemas
        QVERIFY(QFile::link(QStandardPaths::findExecutable(QStringLiteral("v2ray")), bare.filePath(QStringLiteral("v2ray"))));
        QDir().mkpath(bare.filePath(QStringLiteral("share")));
        QProcessEnvironment env = desktop->environment();
        env.insert(QStringLiteral("PATH"), bare.path());
        env.insert(QStringLiteral("XDG_DATA_DIRS"), bare.filePath(QStringLiteral("share")));
        // Without this, GSETTINGS_SCHEMA_DIR could still point at schemas installed for the
        // private desktop.
        env.remove(QStringLiteral("GSETTINGS_SCHEMA_DIR"));
        const QString before = desktop->snapshot();

        // Run in a helper process, because this environment must differ from the one this process
        // already runs under.
        QProcess helper;
        helper.setProcessEnvironment(env);
        helper.start(QStringLiteral(KIVO_ROAD_HELPER), {engineDir, workDir(), stateDir(), vless.link()});
        QVERIFY(helper.waitForStarted(5000));
        // A helper stuck past 20 s is killed, so the test still ends.
        if (!helper.waitForFinished(20000))
            helper.kill();
        const QStringList out = QString::fromUtf8(helper.readAllStandardOutput()).split(QLatin1Char('\n'));
        // The helper exits with 2 and prints "failed: ..." first when the start throws.
        QCOMPARE(helper.exitCode(), 2);
        QCOMPARE(out.value(0), QStringLiteral("failed: Exception: no system proxy to point at the tunnel: neither GNOME's proxy "
                                              "settings (org.gnome.system.proxy) nor KDE's configuration tools "
                                              "(kwriteconfig6, kwriteconfig5) are installed"));
        // Service log lines are printed with a "log: " prefix; this one lists each backend tried
        // and why it was unusable.
        QVERIFY2(out.contains(QStringLiteral("log: DesktopSystemProxy: backends tried: GNOME proxy settings "
                                             "(org.gnome.system.proxy): not installed; KDE proxy settings "
                                             "(kwriteconfig6, kwriteconfig5): not found")),
                 qPrintable(out.join(QLatin1Char('\n'))));
        // The helper's own log shows the started engine was ended again.
        QVERIFY(!out.filter(QRegularExpression(QStringLiteral("^log: VpnWindowsService: Xray exited with code"))).isEmpty());
        QVERIFY(portsFree()); // the helper is gone and so is its engine
        QCOMPARE(desktop->snapshot(), before);
    }

    // GNOME's settings taken, KDE's refused (the file locked down): the start fails, the
    // user's own settings are back, and no engine is left running.
    void halfFailedProxyStepIsRolledBack()
    {
        const QString kioslaverc = desktop->path() + QStringLiteral("/.config/kioslaverc");
        QFile file(kioslaverc);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray users = file.readAll();
        file.close();
        // Puts the user's file back even when a check below returns early from the test.
        const auto unlock = qScopeGuard([&] {
            QFile f(kioslaverc);
            if (f.open(QIODevice::WriteOnly))
                f.write(users);
        });
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The marker line locks KDE's file, while GNOME's settings still take writes.
        file.write("[$i]\n" + users);
        file.close();
        const QString before = desktop->snapshot();
        // The user's own proxy address is in the snapshot, so the comparison below proves that
        // exact setting came back.
        QVERIFY(before.contains(QStringLiteral("10.20.30.40")));

        Client c = client();
        QSignalSpy died(c.service.get(), &VpnWindowsService::engineExited);
        const QString error = taskError(c.service->start(vless.link()));
        QVERIFY2(error.startsWith(QStringLiteral("Exception: ")), qPrintable(error));
        QVERIFY(!c.service->isProxySet());
        QVERIFY(!c.service->enginePid());
        QVERIFY(portsFree());
        QCOMPARE(desktop->snapshot(), before);
        // A full rollback leaves no journal for a later run to act on.
        QVERIFY(!QFile::exists(c.proxy->journalPath()));
        QCOMPARE(died.size(), 0);
    }

    // GNOME's key file write-protected: its write reads back unchanged, so the start
    // fails, no engine is left, and both desktops keep the user's own proxy.
    void gnomeWriteThatDoesNotTakeFailsTheStart()
    {
        const QString before = desktop->snapshot();
        Client c = client();
        QString error;
        {
            // The protection lasts only for the start; the checks below run with the file writable
            // again.
            const WriteProtected protectedFile(desktop->gnomeKeyFile());
            QVERIFY(protectedFile.isValid());
            error = taskError(c.service->start(vless.link()));
        }
        // GNOME's write reads back unchanged, and the start fails naming GNOME.
        QVERIFY2(error.contains(QStringLiteral("GNOME's settings did not take the change")), qPrintable(error));
        QVERIFY(!c.service->isProxySet());
        QVERIFY(!c.service->enginePid());
        QCOMPARE(desktop->snapshot(), before);
    }

    void engineThatNeverListensIsEnded()
    {
        const QString before = desktop->snapshot();
        // An engine that never opens a port, with a 300 ms ready timeout so the start gives up
        // quickly.
        Client c = client(scriptEngine("exec sleep 30\n"), 300);

        QSignalSpy died(c.service.get(), &VpnWindowsService::engineExited);
        QCOMPARE(taskError(c.service->start(vless.link())), QStringLiteral("Exception: Xray did not open port 10809 within 300 ms"));
        QVERIFY(!c.service->enginePid());
        // Exactly one exit line: the service ended the engine itself after the timeout.
        QCOMPARE(Log::lines().filter(QStringLiteral("VpnWindowsService: Xray exited with code")).size(), 1);
        QCOMPARE(desktop->snapshot(), before);
        QCOMPARE(died.size(), 0);
    }

    void interruptSwitchesOffAndExits()
    {
        const QString before = desktop->snapshot();
        QProcess helper;
        const QString line = helperStart(helper);
        QVERIFY2(line.startsWith(QLatin1String("started ")), qPrintable(line + QString::fromUtf8(helper.readAllStandardError())));
        // "started " is 8 characters, so mid(8) leaves the engine's pid.
        const qint64 engine = line.mid(8).toLongLong();
        // The helper's start pointed GNOME at the engine's HTTP port.
        QCOMPARE(desktop->gget(QStringLiteral("org.gnome.system.proxy.http port")), QStringLiteral("10809"));

        ::kill(pid_t(helper.processId()), SIGINT);
        QVERIFY(helper.waitForFinished(10000));
        QCOMPARE(helper.exitStatus(), QProcess::NormalExit);
        // An exit code of 0 after the interrupt means the helper's clean-up finished.
        QCOMPARE(helper.exitCode(), 0);
        QCOMPARE(desktop->snapshot(), before);
        QVERIFY(waitGone(engine, 3000));
    }

    // A client killed outright leaves its engine and its proxy; the next run's service
    // puts the user's proxy back and ends that engine.
    void nextRunCleansUpAfterAKilledRun()
    {
        const QString before = desktop->snapshot();
        QProcess helper;
        const QString line = helperStart(helper);
        QVERIFY2(line.startsWith(QLatin1String("started ")), qPrintable(line));
        const qint64 engine = line.mid(8).toLongLong();
        // SIGKILL leaves the helper no chance to clean up, so its engine and proxy stay behind.
        helper.kill();
        QVERIFY(helper.waitForFinished(5000));
        // Gives the engine time to die if it were going to; it must still be running for the check
        // to mean anything.
        QTest::qWait(200);
        QVERIFY(processAlive(engine));
        QVERIFY(isListening(quint16(kHttpPort)));
        QCOMPARE(desktop->gget(QStringLiteral("org.gnome.system.proxy.http port")), QStringLiteral("10809"));

        Client c = client();
        // client() already waited for startup cleanup; the cleanup found the journal and the pid
        // file from the killed run.
        QVERIFY(c.service->startupCleanupDone());
        QVERIFY(Log::lines().contains(QStringLiteral("VpnWindowsService: Detected stale proxy from previous crash, cleaning up")));
        QCOMPARE(desktop->snapshot(), before);
        // The stale engine is ended as part of that cleanup.
        QVERIFY(waitGone(engine, 3000));
    }

    // Another program's listener on one of the engine's ports, there before the connect
    // or come while the engine starts: it must never get the user's traffic. The start
    // fails naming the port, the proxy is never pointed anywhere, and no engine is left.
    void foreignListenerFailsTheStart_data()
    {
        QTest::addColumn<int>("port");
        QTest::addColumn<bool>("beforeSpawn");
        QTest::newRow("HTTP port held before the connect") << int(kHttpPort) << true;
        QTest::newRow("SOCKS port held before the connect") << int(kSocksPort) << true;
        QTest::newRow("API port held before the connect") << int(kApiPort) << true;
        // Only the HTTP port is tried after the spawn; the engine is a script that never listens,
        // so the foreign listener is the only one there.
        QTest::newRow("HTTP port taken after the engine was started") << int(kHttpPort) << false;
    }

    void foreignListenerFailsTheStart()
    {
        QFETCH(int, port);
        QFETCH(bool, beforeSpawn);
        const QString before = desktop->snapshot();
        DesktopSystemProxy desktopProxy(*runner, stateDir() + QStringLiteral("/system-proxy-journal.json"));
        InterposedProxy proxy(desktopProxy);
        PidFileEngineSweep sweep(workDir() + QStringLiteral("/engine.pid"));
        // After the spawn: an engine that never listens, so that the other program's
        // listener is the only one.
        auto service = interposedService(proxy, sweep, beforeSpawn ? engineDir : scriptEngine("exec sleep 30\n"), 2000);

        QTcpServer foreign;
        if (beforeSpawn)
            QVERIFY(foreign.listen(QHostAddress::LocalHost, quint16(port)));
        // Started without awaiting, so the test can open the foreign listener while the start is
        // still running.
        QCoro::Task<QString> start = failureText(service->start(vless.link()));
        if (!beforeSpawn) {
            // Waits until the service has a pid, so the listener comes up after the spawn.
            QVERIFY(QTest::qWaitFor([&] { return service->enginePid().has_value(); }, 5000));
            QVERIFY(foreign.listen(QHostAddress::LocalHost, quint16(port)));
        }
        // The foreign listener is still open while the start finishes, then closed.
        const QString error = QCoro::waitFor(std::move(start));
        foreign.close();

        // The start fails naming the held port.
        QCOMPARE(error, QStringLiteral("Exception: local port %1 is held by another program").arg(port));
        // No enable was even asked for, so the user's traffic was never pointed at the foreign
        // listener.
        QCOMPARE(proxy.enables, 0);
        QVERIFY(!service->isProxySet());
        QVERIFY(!service->enginePid());
        QCOMPARE(desktop->snapshot(), before);
        // Held before: no engine was even started.
        QCOMPARE(Log::lines().filter(QStringLiteral("VpnWindowsService: Xray exited with code")).size(), beforeSpawn ? 0 : 1);
    }

    // The kill switch on an engine's death: straight from the engine's address to the
    // dead port, never by way of the user's own proxy.
    void engineDeathWithTheKillSwitchGoesStraightToTheDeadPort()
    {
        const QString before = desktop->snapshot();
        DesktopSystemProxy desktopProxy(*runner, stateDir() + QStringLiteral("/system-proxy-journal.json"));
        InterposedProxy proxy(desktopProxy);
        PidFileEngineSweep sweep(workDir() + QStringLiteral("/engine.pid"));
        auto service = interposedService(proxy, sweep, engineDir);
        // Turns the kill switch on for every decision this service makes.
        service->killSwitchOn = [] { return true; };
        KIVO_RUN(service->start(vless.link()));
        // Clears the switches the start made, so only those after the death are checked.
        proxy.servers.clear();
        proxy.disables = 0;
        QSignalSpy died(service.get(), &VpnWindowsService::engineExited);
        QSignalSpy refused(service.get(), &VpnWindowsService::killSwitchFailed);

        ::kill(pid_t(service->enginePid().value_or(0)), SIGKILL);
        QVERIFY(died.wait(2000));
        QVERIFY(QTest::qWaitFor([&] { return !proxy.servers.isEmpty(); }, 5000));
        // Exactly one switch after the death, straight to the dead port.
        QCOMPARE(proxy.servers, QStringList{QStringLiteral("127.0.0.1:1")});
        // The proxy was never turned off in between.
        QCOMPARE(proxy.disables, 0);
        QCOMPARE(gnomeServer(), QStringLiteral("127.0.0.1:1"));
        QCOMPARE(desktop->kread(QStringLiteral("httpProxy")), QStringLiteral("http://127.0.0.1 1"));
        // The dead port is a block, not a tunnel, so the service no longer counts the proxy as
        // set.
        QVERIFY(!service->isProxySet());
        QCOMPARE(refused.size(), 0);
        QVERIFY(Log::lines().contains(QStringLiteral("VpnWindowsService: Kill switch proxy set (blocks internet)")));

        // The next connect starts from the user's own settings.
        KIVO_RUN(service->emergencyCleanup());
        QCOMPARE(desktop->snapshot(), before);
    }

    // Every way a start fails, with the kill switch on and off, every proxy switch noted.
    // On, the start never loosens the proxy: from the dead port a disconnect left (or the
    // engine's address) straight to the new engine's, and a failure ends on the dead port,
    // saying so where that was refused too. Off, the user's own settings come back first
    // and stay.
    void startFailuresWithAndWithoutTheKillSwitch_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("killSwitch");
        QTest::addColumn<QString>("error"); // what the failure says, in part
        // Eight ways to fail, each paired with a part of its message. The loop below makes sixteen
        // rows named "KIND, kill switch on" or "KIND, kill switch off".
        const QList<std::pair<const char *, const char *>> kinds{
            {"engine missing", "xray executable not found"},
            {"bad link", "Invalid connection link"},
            {"port held", "local port 10809 is held by another program"},
            {"engine cannot start", "Xray could not be started"},
            {"engine died", "Xray exited with code 23 before it opened port 10809"},
            {"readiness timed out", "Xray did not open port 10809 within 300 ms"},
            {"proxy write refused", "locked down"},
            {"engine died right after opening its port", "right after it opened port 10809"},
        };
        for (const bool on : {true, false}) {
            for (const auto &[kind, error] : kinds)
                QTest::addRow("%s, kill switch %s", kind, on ? "on" : "off") << QString::fromLatin1(kind) << on << QString::fromLatin1(error);
        }
    }

    void startFailuresWithAndWithoutTheKillSwitch()
    {
        QFETCH(QString, kind);
        QFETCH(bool, killSwitch);
        QFETCH(QString, error);
        // The user's settings before anything in this row; the row must end on them either way.
        const QString users = desktop->snapshot();
        QString engines = engineDir;
        QString link = vless.link();
        int readyTimeoutMs = 5000;
        if (kind == QLatin1String("engine missing")) {
            // An empty folder, so no engine executable is found.
            engines = dir.path() + QStringLiteral("/no-engines");
            QDir().mkpath(engines);
        } else if (kind == QLatin1String("bad link")) {
            link = QStringLiteral("vless://id@h.example:port");
        } else if (kind == QLatin1String("engine cannot start")) {
            engines = scriptEngine("exit 0\n");
            // Without the execute bit, the engine cannot be started at all.
            QFile::setPermissions(engines + QStringLiteral("/xray"), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        } else if (kind == QLatin1String("engine died")) {
            engines = scriptEngine("exit 23\n");
        } else if (kind == QLatin1String("readiness timed out")) {
            engines = scriptEngine("exec sleep 30\n");
            // The script never listens, so the 300 ms timeout ends the start.
            readyTimeoutMs = 300;
        }
        DesktopSystemProxy desktopProxy(*runner, stateDir() + QStringLiteral("/system-proxy-journal.json"));
        InterposedProxy proxy(desktopProxy);
        PidFileEngineSweep sweep(workDir() + QStringLiteral("/engine.pid"));
        auto service = interposedService(proxy, sweep, engines, readyTimeoutMs);
        service->killSwitchOn = [killSwitch] { return killSwitch; };
        // Puts the proxy on the dead port first, as a disconnect with the kill switch would leave
        // it.
        if (killSwitch) {
            // Where a disconnect with the kill switch leaves the proxy.
            KIVO_RUN(service->setKillSwitchProxy());
            QCOMPARE(gnomeServer(), QStringLiteral("127.0.0.1:1"));
        }
        // Clears the records, so only the start's own switches are checked.
        proxy.calls.clear();
        proxy.servers.clear();

        QTcpServer foreign;
        // A listener on the engine's HTTP port makes the start fail as held by another program.
        if (kind == QLatin1String("port held"))
            QVERIFY(foreign.listen(QHostAddress::LocalHost, quint16(kHttpPort)));
        if (kind == QLatin1String("engine died right after opening its port"))
            proxy.beforeEnable = [&service] { return killAndAwaitExit(service.get()); };
        QString failure;
        {
            // Locked only for the start; leaving the block restores the user's file before the
            // checks.
            std::optional<LockedKioslaverc> locked;
            if (kind == QLatin1String("proxy write refused"))
                locked.emplace(desktop->path());
            failure = taskError(service->start(link));
        }
        foreign.close();

        QVERIFY2(failure.contains(error), qPrintable(failure));
        QVERIFY(!service->enginePid());
        QVERIFY(!service->isProxySet());
        QVERIFY2(QTest::qWaitFor([this] { return portsFree(); }, 5000), "the failed start left its engine");
        if (killSwitch) {
            // With the kill switch on, the start never turns the proxy off on the way.
            QVERIFY2(!proxy.calls.contains(QStringLiteral("disable")), qPrintable(proxy.calls.join(u'\n')));
            // Every failure ends with the dead port set again.
            QCOMPARE(proxy.calls.last(), QStringLiteral("block 127.0.0.1:1"));
            QCOMPARE(gnomeServer(), QStringLiteral("127.0.0.1:1"));
            QCOMPARE(desktop->kread(QStringLiteral("httpProxy")), QStringLiteral("http://127.0.0.1 1"));
            // The desktop only ever points at the dead port or at the engine's address, never at
            // the user's own proxy.
            for (const QString &server : std::as_const(proxy.servers))
                QVERIFY2(server == QLatin1String("127.0.0.1:1") || server == QLatin1String("127.0.0.1:10809"), qPrintable(server));
            QVERIFY(Log::lines().contains(QStringLiteral("VpnWindowsService: Kill switch proxy set (blocks internet)")));
            // KDE refused the dead port too (still on it from the disconnect): the error says
            // the kill switch could not be set.
            QCOMPARE(failure.startsWith(QStringLiteral("Exception: ") + VpnWindowsService::kKillSwitchFailed),
                     kind == QLatin1String("proxy write refused"));
            // The next connect, with the kill switch off, starts from the user's own settings.
            KIVO_RUN(service->emergencyCleanup());
        } else {
            // With the kill switch off, the first switch returns the user's own settings.
            QCOMPARE(proxy.calls.value(0), QStringLiteral("disable"));
            // Without the kill switch, the dead port is never set.
            QVERIFY2(!proxy.calls.contains(QStringLiteral("block 127.0.0.1:1")), qPrintable(proxy.calls.join(u'\n')));
        }
        QCOMPARE(desktop->snapshot(), users);
    }

    // A desktop that refuses the dead port (kioslaverc locked down) must not undo the
    // other's: GNOME stays on the dead port, KDE on the engine's address, where nothing
    // answers once the engine is gone, and the failure is reported.
    void killSwitchRefusedByKdeKeepsGnomeBlocked_data()
    {
        // Whether the engine's death or a disconnect asks for the dead port.
        QTest::addColumn<bool>("engineDeath");
        QTest::newRow("disconnect") << false;
        QTest::newRow("engine death") << true;
    }

    void killSwitchRefusedByKdeKeepsGnomeBlocked()
    {
        QFETCH(bool, engineDeath);
        const QString before = desktop->snapshot();
        Client c = client();
        c.service->killSwitchOn = [] { return true; };
        // The engine is up with both desktops pointing at its address before KDE is locked.
        KIVO_RUN(c.service->start(vless.link()));
        const qint64 pid = c.service->enginePid().value_or(0);
        {
            LockedKioslaverc locked(desktop->path());
            QString reason;
            if (engineDeath) {
                // Spied before the kill, so the failure signal cannot be missed.
                QSignalSpy refused(c.service.get(), &VpnWindowsService::killSwitchFailed);
                ::kill(pid_t(pid), SIGKILL);
                QVERIFY(refused.wait(5000));
                // The signal's first argument is the reason text.
                reason = refused.first().first().toString();
            } else {
                // The disconnect path: the kill switch is set directly, and its failure text comes
                // from the task.
                reason = taskError(c.service->setKillSwitchProxy());
                // Ends the engine by hand, since the disconnect path does not end it here.
                c.service->killEngineProcess();
            }
            // The reason names KDE and says its settings are locked down.
            QVERIFY2(reason.contains(QStringLiteral("KDE's proxy settings")) && reason.contains(QStringLiteral("locked down")), qPrintable(reason));
            QVERIFY(waitGone(pid, 3000));
            QCOMPARE(gnomeServer(), QStringLiteral("127.0.0.1:1"));
            // KDE stays on manual proxy at the engine's address, where nothing answers once the
            // engine is gone.
            QCOMPARE(desktop->kread(QStringLiteral("ProxyType")), QStringLiteral("1"));
            QCOMPARE(desktop->kread(QStringLiteral("httpProxy")), QStringLiteral("http://127.0.0.1 10809"));
            // The journal is kept, so a later switch-off can still restore the user's settings.
            QVERIFY(QFile::exists(c.proxy->journalPath()));
        }
        // Once KDE takes writes again, the next connect's switch-off brings both back.
        KIVO_RUN(c.service->emergencyCleanup());
        // With the lock gone, emergencyCleanup restores both desktops.
        QCOMPARE(desktop->snapshot(), before);
        // A complete restore removes the journal.
        QVERIFY(!QFile::exists(c.proxy->journalPath()));
    }

    void reusedPidIsLeftAlone()
    {
        QProcess unrelated;
        // A process that has nothing to do with the engine, its pid about to be written into the
        // engine's pid file.
        unrelated.start(QStringLiteral("sleep"), {QStringLiteral("30")});
        QVERIFY(unrelated.waitForStarted());
        QDir().mkpath(workDir());
        QFile pidFile(workDir() + QStringLiteral("/engine.pid"));
        QVERIFY(pidFile.open(QIODevice::WriteOnly));
        // The pid file pairs that live pid with the engine's canonical path, in the two-line form
        // a real engine's record would have.
        pidFile.write(QByteArray::number(unrelated.processId()) + '\n' + QFileInfo(engineDir + QStringLiteral("/xray")).canonicalFilePath().toUtf8() + '\n');
        pidFile.close();

        Client c = client();
        QVERIFY(c.service->startupCleanupDone());
        // Gives a kill, if one were sent, time to take effect before the check.
        QTest::qWait(100);
        // The startup sweep must leave the unrelated process running.
        QCOMPARE(unrelated.state(), QProcess::Running);
        unrelated.kill();
        unrelated.waitForFinished();
    }
};

// No GUI application is made: QCoreApplication's event loop serves the coroutines, timers and
// sockets.
QTEST_GUILESS_MAIN(EngineServiceTest)
#include "tst_engine_service.moc"

#include "geoip_dat.h"
#include "recording_runner.h"
#include "task_error.h"
#include "vless_server.h"

#include "core/async.h"
#include "core/log.h"
#include "engine/engine_configs.h"
#include "platform/command_runner.h"
#include "platform/linux/pid_file_engine_sweep.h"
#include "platform/port_holder.h"
#include "platform/windows/reg_system_proxy.h"
#include "platform/windows/taskkill_engine_sweep.h"
#include "services/vpn_windows_service.h"
#include "support/wine_path.h"

#include <QCoro/QCoroTask>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>

using namespace kivo;
using namespace kivo::testpeers;

namespace {

// The tools by their full path in the system folder, as the Windows build starts them.
const QString kReg = QStringLiteral("C:\\windows\\system32\\reg.exe");
const QString kTaskkill = QStringLiteral("C:\\windows\\system32\\taskkill.exe");

// Passes reg's runs to Wine's, except that writes of a chosen value can be refused (reg's
// own exit code and message for a denied write), dropped (reported done, never made), or
// held back for a while each, as a loaded machine holds them.
class FaultyRunner : public QObject, public CommandRunner {
public:
    explicit FaultyRunner(CommandRunner &inner) : m_inner(inner) {}

    QString refuse;   // a write whose command holds this is refused
    QString drop;     // a write whose command holds this is dropped
    std::chrono::milliseconds delay{0}; // before each write
    QStringList started; // every command, as it starts

    QCoro::Task<CommandOutput> run(QString program, QStringList arguments) override
    {
        const QString command = arguments.join(QLatin1Char(' '));
        const bool write = isWrite(arguments);
        if (write && delay.count() > 0)
            co_await kivo::sleepFor(this, delay);
        started << command;
        if (write && !refuse.isEmpty() && command.contains(refuse))
            co_return denied();
        if (write && !drop.isEmpty() && command.contains(drop))
            co_return CommandOutput{};
        co_return co_await m_inner.run(program, arguments);
    }
    CommandOutput runBlocking(QString program, QStringList arguments) override
    {
        started << arguments.join(QLatin1Char(' '));
        return m_inner.runBlocking(program, arguments);
    }
    void finishRunning() override { m_inner.finishRunning(); }
    void start(QString program, QStringList arguments) override { m_inner.start(program, arguments); }
    bool hasProgram(const QString &p) const override { return m_inner.hasProgram(p); }

    QStringList writes() const
    {
        QStringList out;
        for (const QString &c : started) {
            if (c.startsWith(QLatin1String("add ")) || c.startsWith(QLatin1String("delete ")))
                out << c;
        }
        return out;
    }

private:
    static bool isWrite(const QStringList &arguments)
    {
        return !arguments.isEmpty() && (arguments[0] == QLatin1String("add") || arguments[0] == QLatin1String("delete"));
    }
    static CommandOutput denied()
    {
        CommandOutput out;
        out.exitCode = 1;
        out.standardError = "ERROR: Access is denied.\r\n";
        return out;
    }
    CommandRunner &m_inner;
};

// A value's name in a write: "add KEY /v NAME ..." -> NAME.
QString writtenName(const QString &command)
{
    const QStringList parts = command.split(QStringLiteral(" /v "));
    return parts.size() < 2 ? QString() : parts[1].section(u' ', 0, 0);
}

} // namespace

// The Windows system proxy code against Wine's reg.exe, run by the same command runner
// that runs reg on Windows, in a Wine prefix of the test's own.
class RegSystemProxyTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    QProcessEnvironment env;
    std::unique_ptr<ProcessCommandRunner> wine;

    QString journal() const { return dir.path() + QStringLiteral("/state/system-proxy-journal.json"); }

    QString query(const QString &name)
    {
        const QStringList args{QStringLiteral("query"), RegSystemProxy::kKey, QStringLiteral("/v"), name};
        return RegSystemProxy::queryData(QCoro::waitFor(wine->run(QStringLiteral("reg"), args)).standardOutput, name);
    }

    void set(const QString &name, const QString &type, const QString &data)
    {
        const QStringList args{QStringLiteral("add"), RegSystemProxy::kKey, QStringLiteral("/v"), name, QStringLiteral("/t"),
                               type, QStringLiteral("/d"), data, QStringLiteral("/f")};
        QCoro::waitFor(wine->run(QStringLiteral("reg"), args));
    }

    void remove(const QString &name)
    {
        const QStringList args{QStringLiteral("delete"), RegSystemProxy::kKey, QStringLiteral("/v"), name, QStringLiteral("/f")};
        QCoro::waitFor(wine->run(QStringLiteral("reg"), args));
    }

    // The user's own proxy, as a user sets it in the Internet Options: on, a server of
    // their own, and no bypass list at all.
    void setUsersProxy()
    {
        set(QStringLiteral("ProxyEnable"), QStringLiteral("REG_DWORD"), QStringLiteral("1"));
        set(QStringLiteral("ProxyServer"), QStringLiteral("REG_SZ"), QStringLiteral("127.0.0.1:3128"));
        remove(QStringLiteral("ProxyOverride"));
        QFile::remove(journal());
    }

    // The three values, their types and whether they exist.
    QString snapshot()
    {
        const QByteArray out = QCoro::waitFor(wine->run(QStringLiteral("reg"), {QStringLiteral("query"), RegSystemProxy::kKey})).standardOutput;
        QStringList lines;
        for (const char *name : {"ProxyEnable", "ProxyServer", "ProxyOverride"}) {
            const auto v = RegSystemProxy::queryValue(out, QLatin1String(name));
            lines << QLatin1String(name) + (v ? QStringLiteral(" = %1 %2").arg(v->type, v->data) : QStringLiteral(" absent"));
        }
        return lines.join(u'\n');
    }

    void wineserver(const QString &flag)
    {
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(QStringLiteral("wineserver"), {flag});
        p.waitForFinished(20000);
    }

private Q_SLOTS:
    void initTestCase()
    {
        Log::setConsoleEnabled(false);
        if (QStandardPaths::findExecutable(QStringLiteral("wine")).isEmpty())
            QFAIL("wine is missing: run scripts/setup.sh");
        QVERIFY(dir.isValid());
        env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("WINEPREFIX"), dir.path() + QStringLiteral("/prefix"));
        env.insert(QStringLiteral("WINEDEBUG"), QStringLiteral("-all"));
        env.insert(QStringLiteral("WINEDLLOVERRIDES"), QStringLiteral("mscoree,mshtml="));
        wine = std::make_unique<ProcessCommandRunner>(QStringList{QStringLiteral("wine")}, env, 120000);
        // The first run creates the prefix (several seconds); keep its server up between runs.
        QCoro::waitFor(wine->run(QStringLiteral("reg"), {QStringLiteral("query"), QStringLiteral("HKCU\\Software")}));
        wineserver(QStringLiteral("-p"));
    }

    void init()
    {
        Log::clear();
        setUsersProxy();
    }

    void cleanupTestCase()
    {
        if (wine)
            wineserver(QStringLiteral("-k"));
    }

    void queryData_data()
    {
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("data");
        const QByteArray head = "\r\nHKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\r\n";
        QTest::newRow("dword, CRLF") << head + "    ProxyEnable    REG_DWORD    0x1\r\n\r\n" << "ProxyEnable" << "0x1";
        QTest::newRow("string, LF") << QByteArray("\nHKEY_CURRENT_USER\\X\n    ProxyServer    REG_SZ    127.0.0.1:10809\n") << "ProxyServer"
                                    << "127.0.0.1:10809";
        QTest::newRow("empty string") << head + "    ProxyOverride    REG_SZ    \r\n" << "ProxyOverride" << "";
        QTest::newRow("longer name is another value") << head + "    ProxyEnableX    REG_DWORD    0x1\r\n" << "ProxyEnable" << "";
        QTest::newRow("value missing") << QByteArray("reg: Unable to find the specified registry value\r\n") << "ProxyEnable" << "";
    }

    void queryData()
    {
        QFETCH(QByteArray, output);
        QFETCH(QString, name);
        QFETCH(QString, data);
        QCOMPARE(RegSystemProxy::queryData(output, name), data);
    }

    // Switching on: the server and the bypass list first, ProxyEnable last, each write
    // read back; the kill switch: the dead port, then ProxyEnable, the bypass list kept;
    // switching off: ProxyEnable first, and the user's own values back exactly, whatever
    // they were (a value the user never had is deleted again).
    void writesTheInternetSettings_data()
    {
        QTest::addColumn<QString>("users"); // "own": on, 127.0.0.1:3128, no bypass list; "none": no values; "off"
        QTest::newRow("the user's own proxy") << "own";
        QTest::newRow("no proxy values at all") << "none";
        QTest::newRow("the user's proxy switched off, with a bypass list") << "off";
    }

    void writesTheInternetSettings()
    {
        QFETCH(QString, users);
        if (users == QLatin1String("none")) {
            for (const char *name : {"ProxyEnable", "ProxyServer", "ProxyOverride"})
                remove(QLatin1String(name));
        } else if (users == QLatin1String("off")) {
            set(QStringLiteral("ProxyEnable"), QStringLiteral("REG_DWORD"), QStringLiteral("0"));
            set(QStringLiteral("ProxyOverride"), QStringLiteral("REG_SZ"), QStringLiteral("corp.example;<local>"));
        }
        const QString before = snapshot();
        RecordingRunner recording(*wine);
        FaultyRunner faulty(recording);
        RegSystemProxy proxy(faulty, kReg, journal());
        const QStringList bypass{"<local>", "192.0.2.10", "192.0.2.10:*", "d.example", "*.d.example"};

        KIVO_RUN(proxy.enable(QStringLiteral("127.0.0.1:10809"), bypass));
        QCOMPARE(query(QStringLiteral("ProxyEnable")), QStringLiteral("0x1"));
        QCOMPARE(query(QStringLiteral("ProxyServer")), QStringLiteral("127.0.0.1:10809"));
        QCOMPARE(query(QStringLiteral("ProxyOverride")), QStringLiteral("<local>;192.0.2.10;192.0.2.10:*;d.example;*.d.example"));
        QStringList names;
        for (const QString &w : faulty.writes())
            names << writtenName(w);
        QCOMPARE(names, (QStringList{"ProxyServer", "ProxyOverride", "ProxyEnable"}));
        QCOMPARE(faulty.writes().first(),
                 QStringLiteral("add HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings /v ProxyServer /t REG_SZ /d 127.0.0.1:10809 /f"));
        // Each write is followed by its read-back.
        for (qsizetype i = 0; i + 1 < faulty.started.size(); ++i) {
            if (faulty.started[i].startsWith(QLatin1String("add ")))
                QCOMPARE(faulty.started[i + 1], QStringLiteral("query %1 /v %2").arg(RegSystemProxy::kKey, writtenName(faulty.started[i])));
        }
        QVERIFY(QFile::exists(journal()));
        QVERIFY(QCoro::waitFor(proxy.isEnabled()));
        QCOMPARE(QCoro::waitFor(proxy.server()), QStringLiteral("127.0.0.1:10809"));

        faulty.started.clear();
        KIVO_RUN(proxy.enableKeepingBypass(QStringLiteral("127.0.0.1:1")));
        names.clear();
        for (const QString &w : faulty.writes())
            names << writtenName(w);
        QCOMPARE(names, (QStringList{"ProxyServer", "ProxyEnable"}));
        QCOMPARE(query(QStringLiteral("ProxyServer")), QStringLiteral("127.0.0.1:1"));
        QCOMPARE(query(QStringLiteral("ProxyOverride")), QStringLiteral("<local>;192.0.2.10;192.0.2.10:*;d.example;*.d.example"));

        faulty.started.clear();
        KIVO_RUN(proxy.disable());
        QCOMPARE(snapshot(), before);
        QVERIFY(!QFile::exists(journal()));
        const QStringList offWrites = faulty.writes();
        QVERIFY(!offWrites.isEmpty());
        if (users != QLatin1String("own")) // a user's own ProxyEnable of 1 needs no write
            QCOMPARE(writtenName(offWrites.first()), QStringLiteral("ProxyEnable"));
        QVERIFY(!QCoro::waitFor(proxy.isEnabled()) || users == QLatin1String("own"));
    }

    // The journal outlives the run: the next run's switch-off (or its start-up clean-up)
    // puts the user's values back exactly.
    void journalOutlivesTheRun()
    {
        const QString before = snapshot();
        {
            RegSystemProxy crashed(*wine, kReg, journal());
            KIVO_RUN(crashed.enable(QStringLiteral("127.0.0.1:10809"), {"<local>"}));
        }
        QVERIFY(snapshot() != before);
        RegSystemProxy next(*wine, kReg, journal());
        KIVO_RUN(next.disable());
        QCOMPARE(snapshot(), before);
    }

    // Values the user set while we were connected are theirs: the switch-off leaves them.
    void userTookOverAfterOurChange()
    {
        RegSystemProxy proxy(*wine, kReg, journal());
        KIVO_RUN(proxy.enable(QStringLiteral("127.0.0.1:10809"), {"<local>"}));
        set(QStringLiteral("ProxyServer"), QStringLiteral("REG_SZ"), QStringLiteral("10.9.9.9:8080"));
        const QString users = snapshot();
        KIVO_RUN(proxy.disable());
        QCOMPARE(snapshot(), users);
        QVERIFY(!QFile::exists(journal()));
    }

    // A refused write fails with reg's own message, one that did not take (reported done,
    // never made) fails as not taken; a connect's switch-on puts the user's values back.
    void refusedWritesFail_data()
    {
        QTest::addColumn<QString>("step"); // "on", "kill switch", "off"
        QTest::addColumn<QString>("fault"); // "refuse", "drop"
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("error");
        QTest::newRow("switch-on, ProxyEnable refused") << "on" << "refuse" << "ProxyEnable" << "reg could not set ProxyEnable: ERROR: Access is denied.";
        QTest::newRow("switch-on, ProxyServer not taken") << "on" << "drop" << "ProxyServer" << "ProxyServer did not take the change";
        QTest::newRow("kill switch, ProxyServer refused") << "kill switch" << "refuse" << "ProxyServer" << "reg could not set ProxyServer: ERROR: Access is denied.";
        QTest::newRow("kill switch, ProxyServer not taken") << "kill switch" << "drop" << "ProxyServer" << "ProxyServer did not take the change";
        QTest::newRow("switch-off, ProxyServer refused") << "off" << "refuse" << "ProxyServer" << "reg could not set ProxyServer: ERROR: Access is denied.";
    }

    void refusedWritesFail()
    {
        QFETCH(QString, step);
        QFETCH(QString, fault);
        QFETCH(QString, value);
        QFETCH(QString, error);
        const QString users = snapshot();
        FaultyRunner faulty(*wine);
        RegSystemProxy proxy(faulty, kReg, journal());
        if (step != QLatin1String("on"))
            KIVO_RUN(proxy.enable(QStringLiteral("127.0.0.1:10809"), {"<local>"}));
        const QString pattern = QStringLiteral("/v ") + value + QLatin1Char(' ');
        (fault == QLatin1String("refuse") ? faulty.refuse : faulty.drop) = pattern;
        const QString failure = taskError(step == QLatin1String("on")  ? proxy.enable(QStringLiteral("127.0.0.1:10809"), {"<local>"})
                                          : step == QLatin1String("off") ? proxy.disable()
                                                                         : proxy.enableKeepingBypass(QStringLiteral("127.0.0.1:1")));
        QVERIFY2(failure.contains(error), qPrintable(failure));
        faulty.refuse.clear();
        faulty.drop.clear();
        if (step == QLatin1String("on")) {
            QCOMPARE(snapshot(), users);
            QVERIFY(!QFile::exists(journal()));
        } else {
            // Not back yet: the journal waits for the next switch-off.
            QVERIFY(QFile::exists(journal()));
            KIVO_RUN(proxy.disable());
            QCOMPARE(snapshot(), users);
        }
    }

    // Running programs are told after each change (the seam records it); not where nothing
    // changed; a notification that fails is logged, the change stands.
    void runningProgramsAreTold()
    {
        int told = 0;
        QString answer;
        RegSystemProxy::Notify notify = [&told, &answer] {
            ++told;
            return answer;
        };
        FaultyRunner faulty(*wine);
        RegSystemProxy proxy(faulty, kReg, journal(), notify);
        KIVO_RUN(proxy.enable(QStringLiteral("127.0.0.1:10809"), {"<local>"}));
        QCOMPARE(told, 1);
        KIVO_RUN(proxy.enableKeepingBypass(QStringLiteral("127.0.0.1:1")));
        QCOMPARE(told, 2);
        KIVO_RUN(proxy.disable());
        QCOMPARE(told, 3);
        KIVO_RUN(proxy.disable()); // the user's own already: nothing written
        QCOMPARE(told, 3);
        faulty.refuse = QStringLiteral("/v ProxyServer ");
        QVERIFY(!taskError(proxy.enable(QStringLiteral("127.0.0.1:10809"), {"<local>"})).isEmpty());
        QCOMPARE(told, 3); // refused before anything changed
        faulty.refuse.clear();
        answer = QStringLiteral("INTERNET_OPTION_REFRESH failed with error 87");
        KIVO_RUN(proxy.enable(QStringLiteral("127.0.0.1:10809"), {"<local>"}));
        QCOMPARE(told, 4);
        QVERIFY(Log::lines().contains(
            QStringLiteral("RegSystemProxy: running programs were not told of the proxy change: INTERNET_OPTION_REFRESH failed with error 87")));
        QCOMPARE(query(QStringLiteral("ProxyServer")), QStringLiteral("127.0.0.1:10809"));
        KIVO_RUN(proxy.disable());
    }

    // Seen from outside by a program that polls the settings every 5 ms: while the proxy
    // is switched on and off, no server but ours is ever in force (the user's own server
    // in ProxyServer while their proxy is off, here).
    void noStaleServerIsEverInForce()
    {
        set(QStringLiteral("ProxyEnable"), QStringLiteral("REG_DWORD"), QStringLiteral("0"));
        const QString users = snapshot();
        const QString stop = dir.filePath(QStringLiteral("poller.stop"));
        QFile::remove(stop);
        QProcess poller;
        poller.setProcessEnvironment(env);
        poller.start(QStringLiteral("wine"), {QStringLiteral(KIVO_WIN_POLLER), test::winPath(stop)});
        QVERIFY(poller.waitForStarted(10000));
        QByteArray seen;
        QVERIFY(QTest::qWaitFor([&] {
            seen += poller.readAll();
            return seen.contains("ready") && seen.count('\n') >= 2;
        }, 60000));

        RegSystemProxy proxy(*wine, kReg, journal());
        KIVO_RUN(proxy.enable(QStringLiteral("127.0.0.1:10809"), {"<local>"}));
        KIVO_RUN(proxy.disable());
        QTest::qWait(100);
        QFile(stop).open(QIODevice::WriteOnly);
        QVERIFY(poller.waitForFinished(20000));
        seen += poller.readAll();
        const QStringList states = QString::fromLatin1(seen).remove(u'\r').split(u'\n', Qt::SkipEmptyParts).mid(1);
        QVERIFY2(states.contains(QStringLiteral("1 127.0.0.1:10809")), qPrintable(states.join(u'\n')));
        for (const QString &state : states)
            QVERIFY2(!state.startsWith(QLatin1String("1 ")) || state == QLatin1String("1 127.0.0.1:10809"), qPrintable(states.join(u'\n')));
        QCOMPARE(snapshot(), users);
    }

    void killSwitchThroughTheService()
    {
        RegSystemProxy proxy(*wine, kReg, journal());
        TaskkillEngineSweep sweep(*wine, kTaskkill);
        set(QStringLiteral("ProxyEnable"), QStringLiteral("REG_DWORD"), QStringLiteral("0"));
        VpnWindowsService service(EngineServiceOptions{}, &proxy, &sweep);
        QSignalSpy done(&service, &VpnWindowsService::startupCleanupFinished);
        QVERIFY(service.startupCleanupDone() || done.wait(60000));
        Log::clear();
        KIVO_RUN(service.setKillSwitchProxy());
        QCOMPARE(query(QStringLiteral("ProxyEnable")), QStringLiteral("0x1"));
        QCOMPARE(query(QStringLiteral("ProxyServer")), QStringLiteral("127.0.0.1:1"));
        QCOMPARE(Log::lines(), QStringList{"VpnWindowsService: Kill switch proxy set (blocks internet)"});
        QVERIFY(!service.isProxySet());
    }

    // The start-up rule: our tunnel left by a crash goes (the user's values back from the
    // journal; with the kill switch on, the dead port instead), the dead port goes where
    // the kill switch is off, anything else stays. The engine sweep runs in every case.
    void staleProxyAtStartUp_data()
    {
        QTest::addColumn<QString>("enable");
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("killSwitch"); // "", "on", "off", "unreadable"
        QTest::addColumn<bool>("journaled");     // the user's values saved by the crashed run
        QTest::addColumn<QString>("after");      // "users", "off", "dead port", "kept"
        QTest::newRow("our tunnel 10809") << "1" << "127.0.0.1:10809" << "" << false << "off";
        QTest::newRow("our tunnel 10808") << "1" << "127.0.0.1:10808" << "off" << false << "off";
        QTest::newRow("our tunnel, journaled: the user's values") << "1" << "127.0.0.1:10809" << "off" << true << "users";
        QTest::newRow("our tunnel, kill switch on: the dead port") << "1" << "127.0.0.1:10809" << "on" << true << "dead port";
        QTest::newRow("kill switch's dead port, kill switch on: kept") << "1" << "127.0.0.1:1" << "on" << true << "kept";
        QTest::newRow("kill switch's dead port, settings unreadable: kept") << "1" << "127.0.0.1:1" << "unreadable" << true << "kept";
        QTest::newRow("kill switch's dead port, kill switch off: the user's values") << "1" << "127.0.0.1:1" << "off" << true << "users";
        QTest::newRow("another server") << "1" << "proxy.corp.example:8080" << "off" << false << "kept";
        QTest::newRow("proxy off") << "0" << "127.0.0.1:10809" << "" << false << "kept";
    }

    void staleProxyAtStartUp()
    {
        QFETCH(QString, enable);
        QFETCH(QString, server);
        QFETCH(QString, killSwitch);
        QFETCH(bool, journaled);
        QFETCH(QString, after);
        const QString users = snapshot();
        if (journaled) {
            // A run that crashed connected (or blocked, for the dead port).
            RegSystemProxy crashed(*wine, kReg, journal());
            KIVO_RUN(crashed.enable(QStringLiteral("127.0.0.1:10809"), {"<local>"}));
        }
        set(QStringLiteral("ProxyServer"), QStringLiteral("REG_SZ"), server);
        set(QStringLiteral("ProxyEnable"), QStringLiteral("REG_DWORD"), enable);
        const QString left = snapshot();

        RecordingRunner recording(*wine);
        RegSystemProxy proxy(recording, kReg, journal());
        TaskkillEngineSweep sweep(recording, kTaskkill);
        Log::clear();
        VpnWindowsService service(EngineServiceOptions{}, &proxy, &sweep);
        if (!killSwitch.isEmpty()) {
            service.killSwitchSetting = [killSwitch]() -> QCoro::Task<std::optional<bool>> {
                if (killSwitch == QLatin1String("unreadable"))
                    co_return std::nullopt;
                co_return killSwitch == QLatin1String("on");
            };
        }
        // The first start waits for this: by then both taskkill runs must have ended, or
        // one of them could end the engine that start launches.
        QStringList endedAtFinish;
        connect(&service, &VpnWindowsService::startupCleanupFinished, this, [&] { endedAtFinish = recording.ended; });
        QSignalSpy done(&service, &VpnWindowsService::startupCleanupFinished);
        QVERIFY(service.startupCleanupDone() || done.wait(60000));
        const QStringList taskkills{kTaskkill + QStringLiteral(" /F /IM xray.exe /T"), kTaskkill + QStringLiteral(" /F /IM sing-box.exe /T")};
        QStringList ended = endedAtFinish.filter(QStringLiteral("taskkill"));
        ended.sort(); // the two run side by side: either may end first
        QCOMPARE(ended, (QStringList{taskkills[1], taskkills[0]}));

        if (after == QLatin1String("users")) {
            QCOMPARE(snapshot(), users);
        } else if (after == QLatin1String("kept")) {
            QCOMPARE(snapshot(), left);
        } else if (after == QLatin1String("off")) {
            QCOMPARE(query(QStringLiteral("ProxyEnable")), QStringLiteral("0x0"));
            QCOMPARE(query(QStringLiteral("ProxyServer")), server);
        } else {
            QCOMPARE(query(QStringLiteral("ProxyEnable")), QStringLiteral("0x1"));
            QCOMPARE(query(QStringLiteral("ProxyServer")), QStringLiteral("127.0.0.1:1"));
        }
        const bool tunnel = enable == QLatin1String("1") && server.startsWith(QLatin1String("127.0.0.1:1080"));
        QCOMPARE(Log::lines().contains(QStringLiteral("VpnWindowsService: Detected stale proxy from previous crash, cleaning up")), tunnel);
        QCOMPARE(recording.commands.filter(QRegularExpression(QStringLiteral("query .* /v ProxyServer$"))).size() > 0, enable == QLatin1String("1"));
        QCOMPARE(recording.commands.filter(QStringLiteral("taskkill")), taskkills);
        QCOMPARE(recording.commands.filter(QRegularExpression(QStringLiteral("^reg "))), QStringList());
        QFile::remove(journal());
    }

    // The program's way out while a connect writes the proxy (each write held back, as on
    // a loaded machine): the write under way lands first, then the connection ends as a
    // disconnect ends it (the user's own values back; with the kill switch on, the dead
    // port), and nothing writes afterwards; the engine ends. Where the way out ran out of
    // time, the engine service's end still has the last word, as the program's teardown
    // gives it: itself, then the proxy, then the runner.
    void quitWhileConnecting_data()
    {
        QTest::addColumn<bool>("killSwitch");
        QTest::addColumn<bool>("shutDown"); // false: destroyed at once
        QTest::newRow("the way out, kill switch off") << false << true;
        QTest::newRow("the way out, kill switch on") << true << true;
        QTest::newRow("destroyed, kill switch off") << false << false;
        QTest::newRow("destroyed, kill switch on") << true << false;
    }

    void quitWhileConnecting()
    {
        QFETCH(bool, killSwitch);
        QFETCH(bool, shutDown);
        for (quint16 port : {quint16(kSocksPort), quint16(kHttpPort), quint16(kApiPort)})
            QVERIFY2(!isListening(port), "something listens on 10808, 10809 or 15490: this case starts an engine");
        const QString engines = dir.filePath(QStringLiteral("engines"));
        QDir().mkpath(engines);
        QFile::remove(engines + QStringLiteral("/xray"));
        QVERIFY(QFile::copy(QStringLiteral(KIVO_V2RAY_ADAPTER), engines + QStringLiteral("/xray")));
        QFile geoip(engines + QStringLiteral("/geoip.dat"));
        QVERIFY(geoip.open(QIODevice::WriteOnly));
        geoip.write(privateGeoIpDat());
        geoip.close();
        const QString users = snapshot();

        // Destroyed in the order of the program's service tree, with a runner of its own.
        auto tools = std::make_unique<ProcessCommandRunner>(QStringList{QStringLiteral("wine")}, env, 120000);
        auto faulty = std::make_unique<FaultyRunner>(*tools);
        auto proxy = std::make_unique<RegSystemProxy>(*faulty, kReg, journal());
        PidFileEngineSweep sweep(dir.filePath(QStringLiteral("work/engine.pid")));
        EngineServiceOptions options;
        options.engineDir = engines;
        options.workDir = dir.filePath(QStringLiteral("work"));
        options.fallbackServer = QStringLiteral("192.0.2.10");
        auto service = std::make_unique<VpnWindowsService>(options, proxy.get(), &sweep);
        service->killSwitchOn = [killSwitch] { return killSwitch; };
        QVERIFY(QTest::qWaitFor([&] { return service->startupCleanupDone(); }, 60000));
        faulty->delay = std::chrono::milliseconds(400);

        QCoro::Task<QString> start = failureText(service->start(
            QStringLiteral("vless://0b6c3f9e-8d1a-4f7e-9a3b-2c5d6e7f8a9b@192.0.2.7:443?security=tls&type=tcp&sni=host.example#Quit")));
        // Until the connect writes the proxy: the server written (its read-back begun), the
        // bypass list and ProxyEnable still to come.
        const QString readBack = QStringLiteral("query %1 /v ProxyServer").arg(RegSystemProxy::kKey);
        QVERIFY2(QTest::qWaitFor([&] {
            const qsizetype written = faulty->started.indexOf(QStringLiteral("add %1 /v ProxyServer /t REG_SZ /d 127.0.0.1:10809 /f").arg(RegSystemProxy::kKey));
            return written >= 0 && faulty->started.indexOf(readBack, written) > written;
        }, 60000), qPrintable(faulty->started.join(u'\n')));
        QCOMPARE(query(QStringLiteral("ProxyServer")), QStringLiteral("127.0.0.1:10809"));
        QVERIFY(service->enginePid().has_value());
        const qsizetype writesAtQuit = faulty->writes().size();
        if (shutDown) {
            const QString problem = taskError(service->shutDown(killSwitch));
            QVERIFY2(problem.isEmpty(), qPrintable(problem));
            QVERIFY(!service->enginePid());
            QCOMPARE(QCoro::waitFor(std::move(start)), QStringLiteral("Exception: the program is ending"));
            const QStringList ours = faulty->writes().mid(writesAtQuit);
            QVERIFY2(!ours.isEmpty(), "the way out wrote nothing");
            QTest::qWait(1500); // nothing of the given-up connect may come now
            QCOMPARE(faulty->writes().mid(writesAtQuit), ours);
        }
        service.reset();
        proxy.reset();
        faulty.reset();
        tools.reset();
        QTest::qWait(1500); // a write still on its way would land by now
        if (killSwitch) {
            QCOMPARE(query(QStringLiteral("ProxyEnable")), QStringLiteral("0x1"));
            QCOMPARE(query(QStringLiteral("ProxyServer")), QStringLiteral("127.0.0.1:1"));
            RegSystemProxy next(*wine, kReg, journal());
            KIVO_RUN(next.disable());
        }
        QCOMPARE(snapshot(), users);
        QVERIFY2(QTest::qWaitFor([] { return !isListening(quint16(kHttpPort)); }, 5000), "the engine outlived the quit");
    }
};

QTEST_GUILESS_MAIN(RegSystemProxyTest)
#include "tst_reg_system_proxy.moc"

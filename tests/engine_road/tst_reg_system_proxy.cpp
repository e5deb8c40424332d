#include "recording_runner.h"
#include "task_error.h"

#include "core/log.h"
#include "platform/command_runner.h"
#include "platform/windows/reg_system_proxy.h"
#include "platform/windows/taskkill_engine_sweep.h"
#include "services/vpn_windows_service.h"

#include <QCoro/QCoroTask>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace kivo;
using namespace kivo::testpeers;

namespace {

// The tools by their full path in the system folder, as the Windows build starts them.
const QString kReg = QStringLiteral("C:\\windows\\system32\\reg.exe");
const QString kTaskkill = QStringLiteral("C:\\windows\\system32\\taskkill.exe");

} // namespace

// The Windows system proxy code against Wine's reg.exe, run by the same command runner
// that runs reg on Windows, in a Wine prefix of the test's own.
class RegSystemProxyTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    QProcessEnvironment env;
    std::unique_ptr<ProcessCommandRunner> wine;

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

    // On writes the three values; off only ProxyEnable; the kill switch two, keeping the override.
    void writesTheInternetSettings()
    {
        RecordingRunner recording(*wine);
        RegSystemProxy proxy(recording, kReg);
        const QStringList bypass{"<local>", "192.0.2.10", "192.0.2.10:*", "d.example", "*.d.example"};
        KIVO_RUN(proxy.enable(QStringLiteral("127.0.0.1:10809"), bypass));
        QCOMPARE(recording.commands.size(), 3);
        QCOMPARE(recording.commands[0],
                 kReg + QStringLiteral(" add HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings /v ProxyEnable /t REG_DWORD /d 1 /f"));
        QCOMPARE(query(QStringLiteral("ProxyEnable")), QStringLiteral("0x1"));
        QCOMPARE(query(QStringLiteral("ProxyServer")), QStringLiteral("127.0.0.1:10809"));
        QCOMPARE(query(QStringLiteral("ProxyOverride")), QStringLiteral("<local>;192.0.2.10;192.0.2.10:*;d.example;*.d.example"));
        QVERIFY(QCoro::waitFor(proxy.isEnabled()));
        QCOMPARE(QCoro::waitFor(proxy.server()), QStringLiteral("127.0.0.1:10809"));

        KIVO_RUN(proxy.disable());
        QCOMPARE(recording.commands.size(), 6); // + the two queries
        QCOMPARE(query(QStringLiteral("ProxyEnable")), QStringLiteral("0x0"));
        QCOMPARE(query(QStringLiteral("ProxyServer")), QStringLiteral("127.0.0.1:10809"));
        QVERIFY(!QCoro::waitFor(proxy.isEnabled()));

        KIVO_RUN(proxy.enableKeepingBypass(QStringLiteral("127.0.0.1:1")));
        QCOMPARE(query(QStringLiteral("ProxyEnable")), QStringLiteral("0x1"));
        QCOMPARE(query(QStringLiteral("ProxyServer")), QStringLiteral("127.0.0.1:1"));
        QCOMPARE(query(QStringLiteral("ProxyOverride")), QStringLiteral("<local>;192.0.2.10;192.0.2.10:*;d.example;*.d.example"));
    }

    void killSwitchThroughTheService()
    {
        RegSystemProxy proxy(*wine, kReg);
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

    void staleProxyAtStartUp_data()
    {
        QTest::addColumn<QString>("enable");
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("after");
        QTest::newRow("our tunnel 10809") << "1" << "127.0.0.1:10809" << "0x0";
        QTest::newRow("our tunnel 10808") << "1" << "127.0.0.1:10808" << "0x0";
        QTest::newRow("kill switch is kept") << "1" << "127.0.0.1:1" << "0x1";
        QTest::newRow("another server") << "1" << "proxy.corp.example:8080" << "0x1";
        QTest::newRow("proxy off") << "0" << "127.0.0.1:10809" << "0x0";
    }

    void staleProxyAtStartUp()
    {
        QFETCH(QString, enable);
        QFETCH(QString, server);
        QFETCH(QString, after);
        set(QStringLiteral("ProxyServer"), QStringLiteral("REG_SZ"), server);
        set(QStringLiteral("ProxyEnable"), QStringLiteral("REG_DWORD"), enable);

        RecordingRunner recording(*wine);
        RegSystemProxy proxy(recording, kReg);
        TaskkillEngineSweep sweep(recording, kTaskkill);
        Log::clear();
        VpnWindowsService service(EngineServiceOptions{}, &proxy, &sweep);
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

        QCOMPARE(query(QStringLiteral("ProxyEnable")), after);
        QCOMPARE(query(QStringLiteral("ProxyServer")), server);
        const bool cleaned = enable == QLatin1String("1") && after == QLatin1String("0x0");
        QCOMPARE(Log::lines().contains(QStringLiteral("VpnWindowsService: Detected stale proxy from previous crash, cleaning up")), cleaned);
        QCOMPARE(recording.commands.filter(QStringLiteral("/v ProxyServer")).size(), enable == QLatin1String("1") ? 1 : 0);
        QCOMPARE(recording.commands.filter(QStringLiteral("taskkill")), taskkills);
        QCOMPARE(recording.commands.filter(QRegularExpression(QStringLiteral("^reg "))), QStringList());
    }
};

QTEST_GUILESS_MAIN(RegSystemProxyTest)
#include "tst_reg_system_proxy.moc"

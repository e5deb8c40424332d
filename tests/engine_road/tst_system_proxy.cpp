/*
 * Qt Test suite for the Linux desktop proxy code, run against a private GNOME and KDE settings
 * sandbox that init() builds fresh for every test and data row. It checks how VpnWindowsService
 * builds bypass lists, picks server addresses and cleans up at start-up, and how
 * EngineOutputFilter drops and masks engine log lines. It also covers DesktopSystemProxy's enable,
 * disable and kill-switch calls, with their journal, plus the KdeConfigFile and GnomeProxySettings
 * editors underneath. Many tests make a new DesktopSystemProxy for each call, so anything carried
 * between calls lives in the journal file and the desktop settings, not in one instance.
 */
#include "desktop_fixture.h"
#include "recording_runner.h"
#include "task_error.h"

#include "core/log.h"
#include "platform/command_runner.h"
#include "platform/linux/desktop_system_proxy.h"
#include "platform/linux/gnome_proxy_settings.h"
#include "platform/linux/kde_config_file.h"
#include "platform/linux/pid_file_engine_sweep.h"
#include "services/engine_output_filter.h"
#include "services/vpn_windows_service.h"

#include <QCoro/QCoroTask>
#include <QDBusConnection>
#include <QProcess>
#include <QScopeGuard>
#include <QFile>
#include <QLockFile>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

using namespace kivo;
using namespace kivo::testpeers;

namespace {

// Each key is "schema key" in one string, the form passed both to the desktop helper's gget/gset
// and to GnomeProxySettings read and write.
const QString kMode = QStringLiteral("org.gnome.system.proxy mode");
const QString kIgnore = QStringLiteral("org.gnome.system.proxy ignore-hosts");
const QString kHttpHost = QStringLiteral("org.gnome.system.proxy.http host");
const QString kGnomeHttpPort = QStringLiteral("org.gnome.system.proxy.http port");
const QString kHttpsHost = QStringLiteral("org.gnome.system.proxy.https host");
const QString kGnomeHttpsPort = QStringLiteral("org.gnome.system.proxy.https port");

// Counts a D-Bus signal and keeps its arguments.
class Reparses : public QObject {
    Q_OBJECT
public:
    // Holds one entry per signal received, in arrival order, so its size is the number of signals
    // seen.
    QStringList arguments;
public Q_SLOTS:
    // Connected with the string-based SLOT macro, so its signature must stay exactly
    // reparse(QString) or the connection fails.
    void reparse(const QString &argument) { arguments << argument; }
};

} // namespace

// Each private slot is one test; the two fields are replaced by init() before every test function
// and data row.
class SystemProxyTest : public QObject {
    Q_OBJECT

    std::unique_ptr<PrivateDesktop> desktop;
    // Runs command-line tools with the private desktop's environment, so they act on the sandbox
    // and not on the real session.
    std::unique_ptr<ProcessCommandRunner> runner;

    // The same path is returned for every proxy made in one test, so a later instance finds the
    // journal an earlier one wrote.
    QString journal() const { return desktop->path() + QStringLiteral("/state/system-proxy-journal.json"); }
    // Each call makes an independent proxy sharing only the runner and the journal path.
    std::unique_ptr<DesktopSystemProxy> newProxy() { return std::make_unique<DesktopSystemProxy>(*runner, journal()); }

private Q_SLOTS:
    // Runs once, before any test; QFAIL here stops the whole suite instead of letting every test
    // fail later for the same reason.
    void initTestCase()
    {
        // Only console output is turned off; several tests still read the recorded lines through
        // Log::lines().
        Log::setConsoleEnabled(false);
        for (const char *tool : {"gsettings", "kwriteconfig5", "kreadconfig5"}) {
            if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
                QFAIL(qPrintable(QStringLiteral("%1 is missing: run scripts/setup.sh").arg(QLatin1String(tool))));
        }
    }

    // Qt calls this before every test function and before every data row, so no settings or
    // journal survive from one case to the next.
    void init()
    {
        // Replacing the pointer destroys the previous test's desktop before the new one is used.
        desktop = std::make_unique<PrivateDesktop>();
        QVERIFY(desktop->isValid());
        // Built after the desktop because it takes the desktop's environment.
        runner = std::make_unique<ProcessCommandRunner>(QStringList{}, desktop->environment());
    }

    // The expected order is "<local>", then each server bare, then each server with ":*", then
    // each domain followed by its "*." form.
    void bypassList_data()
    {
        QTest::addColumn<QStringList>("ips");
        QTest::addColumn<QStringList>("domains");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("two servers, one domain")
            << QStringList{"a.example", "198.51.100.2"} << QStringList{"d.example"}
            << QStringList{"<local>", "a.example", "198.51.100.2", "a.example:*", "198.51.100.2:*", "d.example", "*.d.example"};
        // The empty domain adds nothing, while the repeated x.example adds its pair twice: the
        // list is not deduplicated.
        QTest::newRow("empty domain skipped, repeats kept")
            << QStringList{"203.0.113.1"} << QStringList{"", "x.example", "x.example"}
            << QStringList{"<local>", "203.0.113.1", "203.0.113.1:*", "x.example", "*.x.example", "x.example", "*.x.example"};
    }

    void bypassList()
    {
        QFETCH(QStringList, ips);
        QFETCH(QStringList, domains);
        QFETCH(QStringList, expected);
        // A static call, so no service, desktop or runner is involved.
        QCOMPARE(VpnWindowsService::proxyBypassList(ips, domains), expected);
    }

    // The engines' access lines (every destination the user reaches) are dropped from
    // what is logged; errors, warnings and other lines stay. v2ray's own form is seen by
    // the road test; these are xray's and sing-box's.
    void engineOutputWithoutAccessLines_data()
    {
        QTest::addColumn<QString>("piece");
        QTest::addColumn<QString>("logged");
        // A trailing newline does not survive either: a whole piece of access lines comes out as
        // an empty string.
        QTest::newRow("xray access line") << "2024/05/01 10:00:00.123456 from 127.0.0.1:50312 accepted tcp:example.com:443 [http-in >> proxy]\n" << "";
        QTest::newRow("xray rejected line") << "2024/05/01 10:00:00 127.0.0.1:50312 rejected  common/drain: drained connection" << "";
        // The kept line loses its final newline in the output.
        QTest::newRow("xray warning kept")
            << "2024/05/01 10:00:00 [Warning] core: Xray 1.8.4 started\n" << "2024/05/01 10:00:00 [Warning] core: Xray 1.8.4 started";
        // Kept lines are joined by a single newline in their original order, and the piece's last
        // newline is dropped.
        QTest::newRow("mixed piece: access lines out, the rest in order")
            << "Xray 1.8.4 (Xray, Penetrates Everything.)\n2024/05/01 10:00:01 127.0.0.1:50313 accepted tcp:a.example:80 [http-in -> proxy]\n"
               "2024/05/01 10:00:02 [Error] app/proxyman/outbound: failed to process outbound traffic\n"
            << "Xray 1.8.4 (Xray, Penetrates Everything.)\n2024/05/01 10:00:02 [Error] app/proxyman/outbound: failed to process outbound traffic";
        // The other engine's access forms: "inbound connection to" and "outbound packet connection
        // to".
        QTest::newRow("sing-box inbound connection")
            << "INFO[0003] [3819 0ms] inbound/mixed[mixed-in]: inbound connection to example.com:443" << "";
        QTest::newRow("sing-box outbound packet connection")
            << "INFO[0003] [3820 0ms] outbound/hysteria2[proxy]: outbound packet connection to 1.1.1.1:53" << "";
        QTest::newRow("sing-box error kept")
            << "ERROR[0005] [3819 5ms] inbound/mixed[mixed-in]: process connection from 127.0.0.1:5000: EOF"
            << "ERROR[0005] [3819 5ms] inbound/mixed[mixed-in]: process connection from 127.0.0.1:5000: EOF";
    }

    void engineOutputWithoutAccessLines()
    {
        QFETCH(QString, piece);
        QFETCH(QString, logged);
        QCOMPARE(EngineOutputFilter::withoutAccessLines(piece), logged);
    }

    // In every other line the destinations of the user's traffic are hidden, in each form
    // the engines write them; what the program set up itself stays readable. The real
    // engine's lines are seen by the road test.
    void engineOutputHidesDestinations_data()
    {
        QTest::addColumn<QString>("piece");
        QTest::addColumn<QString>("logged");
        // The host and port are replaced together by one "[hidden]", and the rest of the line
        // stays word for word.
        QTest::newRow("v2ray warning naming the site")
            << "2024/05/01 10:00:00 [Warning] [3139098060] v2ray.com/core/proxy/http: failed to read response from visited.example:8081 > io: read/write on closed pipe"
            << "2024/05/01 10:00:00 [Warning] [3139098060] v2ray.com/core/proxy/http: failed to read response from [hidden] > io: read/write on closed pipe";
        // The "tcp:" network prefix stays; only the host and port after it are masked.
        QTest::newRow("xray route with its network")
            << "2024/05/01 10:00:00.123456 [Warning] [12] app/dispatcher: default route for tcp:site.example:443"
            << "2024/05/01 10:00:00.123456 [Warning] [12] app/dispatcher: default route for tcp:[hidden]";
        // Both bracketed values are replaced whole, which leaves doubled brackets around
        // "[hidden]".
        QTest::newRow("host and URL with its path")
            << "[Info] [1] proxy/http: request to Method [GET] Host [a.example] with URL [http://a.example/secret/path?q=1]"
            << "[Info] [1] proxy/http: request to Method [GET] Host [[hidden]] with URL [[hidden]]";
        // A URL without a scheme, as a CONNECT request writes it, is masked too.
        QTest::newRow("CONNECT to an address") << "with URL [//10.255.255.1:4433]" << "with URL [[hidden]]";
        // An IPv6 address with brackets and port, and a bare one without a port, each become one
        // "[hidden]".
        QTest::newRow("IPv6 in brackets and bare")
            << "dial tcp [2001:db8::5]:443: connect: network is unreachable; lookup 2001:db8::6 failed"
            << "dial tcp [hidden]: connect: network is unreachable; lookup [hidden] failed";
        // A single-label name counts as a destination once it carries a port.
        QTest::newRow("a name with a port only") << "failed to dial intranet:8080 > EOF" << "failed to dial [hidden] > EOF";
        // The domain's trailing dot stays outside the mask, and the address after "UDP:" is hidden
        // as well.
        QTest::newRow("DNS line without a connection")
            << "[Info] app/dns: failed to lookup ip for domain visited.example. at server UDP:1.1.1.1:53 > context deadline exceeded"
            << "[Info] app/dns: failed to lookup ip for domain [hidden]. at server UDP:[hidden] > context deadline exceeded";
        QTest::newRow("sing-box error naming the site")
            << "ERROR[0005] [3819 5ms] outbound/vless[proxy]: dial tcp visited.example:80: i/o timeout"
            << "ERROR[0005] [3819 5ms] outbound/vless[proxy]: dial tcp [hidden]: i/o timeout";
        const QString unreachable = QStringLiteral(
            "[Warning] [7] app/proxyman/outbound: failed to process outbound traffic > proxy/vless/outbound: failed to find an "
            "available destination > common/retry: [dial tcp 203.0.113.7:443: connect: connection refused] > common/retry: all retry attempts failed");
        QTest::newRow("the server's address kept") << unreachable << unreachable;
        // vpn.example is the link's sni value and stays; any other name in the same line is
        // hidden.
        QTest::newRow("the server's TLS name kept")
            << "x509: certificate is valid for other.example, not vpn.example" << "x509: certificate is valid for [hidden], not vpn.example";
        // A loopback listen address on the engine's own port is left as written.
        const QString portTaken = QStringLiteral(
            "Failed to start: main: failed to create server > app/proxyman/inbound: failed to listen TCP on 127.0.0.1:10809 > "
            "listen tcp 127.0.0.1:10809: bind: address already in use");
        QTest::newRow("start-up error on the engine's own port") << portTaken << portTaken;
        // Configuration file names such as config.json look like host names yet must not be
        // masked.
        const QString badConfig = QStringLiteral(
            "Failed to start: main: failed to load config files: [config.json] > infra/conf: VLESS users: invalid user > common/protocol: invalid UUID");
        QTest::newRow("configuration error naming its file") << badConfig << badConfig;
        const QString badSingBox = QStringLiteral("FATAL[0000] decode config at sing-box.json: outbounds[0].server_port: json: cannot unmarshal string");
        QTest::newRow("sing-box configuration error") << badSingBox << badSingBox;
        // Version numbers and dotted module paths in start-up banners are not taken for addresses.
        const QString banner = QStringLiteral("Xray 1.8.4 (Xray, Penetrates Everything.) Custom (go1.21.0 linux/amd64)\n"
                                              "2024/05/01 10:00:00 [Warning] v2ray.com/core: V2Ray 4.34.0 started");
        QTest::newRow("banners") << banner << banner;
        // A source path with ":42" after it is not taken for a host and port.
        const QString panic = QStringLiteral("panic: runtime error\n\t/build/xray/main.go:42 +0x1a");
        QTest::newRow("a panic's source lines") << panic << panic;
        // filtered() also drops access lines before masking, so only the masked error line is
        // left.
        QTest::newRow("access lines still dropped")
            << "2024/05/01 10:00:01 127.0.0.1:50313 accepted tcp:a.example:80 [http-in -> proxy]\n[Error] b.example:1 refused"
            << "[Error] [hidden] refused";
    }

    void engineOutputHidesDestinations()
    {
        QFETCH(QString, piece);
        QFETCH(QString, logged);
        // The link supplies the server address and TLS name that the rows expect to stay readable.
        const EngineOutputFilter filter = EngineOutputFilter::forLink(
            QStringLiteral("vless://00000000-0000-4000-8000-000000000001@203.0.113.7:443?security=tls&sni=vpn.example"));
        QCOMPARE(filter.filtered(piece), logged);
    }

    // Without remoteServerIps, serverIps() answers with the fallback from the options; once the
    // callback is set, its list is used instead.
    void serverListFallsBackToTheBuiltInAddress()
    {
        PidFileEngineSweep sweep(desktop->path() + QStringLiteral("/engine.pid"));
        auto proxy = newProxy();
        EngineServiceOptions options;
        options.fallbackServer = QStringLiteral("192.0.2.10");
        VpnWindowsService service(options, proxy.get(), &sweep);
        QCOMPARE(service.serverIps(), QStringList{"192.0.2.10"});
        service.remoteServerIps = [] { return QStringList{"198.51.100.1", "198.51.100.2"}; };
        QCOMPARE(service.serverIps(), (QStringList{"198.51.100.1", "198.51.100.2"}));
        // The service starts its start-up cleanup without being asked; the test waits for it
        // before the objects it uses go out of scope.
        QSignalSpy done(&service, &VpnWindowsService::startupCleanupFinished);
        // done() is checked first because the spy only sees emissions after it was made; a cleanup
        // already finished would otherwise time out.
        QVERIFY(service.startupCleanupDone() || done.wait(10000));
    }

    // On, then off: our values while on, the user's own (GNOME and KDE) after, journal gone.
    void enableThenDisableRestoresTheUsersSettings_data()
    {
        // false leaves the desktop defaults; true gives the user a manual proxy first.
        QTest::addColumn<bool>("userProxy");
        QTest::newRow("desktop defaults") << false;
        QTest::newRow("user's own manual proxy") << true;
    }

    void enableThenDisableRestoresTheUsersSettings()
    {
        QFETCH(bool, userProxy);
        if (userProxy)
            desktop->setUserProxy();
        // The snapshot covers both desktops, so comparing it later checks GNOME and KDE together.
        const QString before = desktop->snapshot();
        auto proxy = newProxy();

        KIVO_RUN(proxy->enable(QStringLiteral("127.0.0.1:10809"),
                                     {"<local>", "192.0.2.10", "192.0.2.10:*", "it's.example", "*.it's.example"}));
        QCOMPARE(desktop->gget(kMode), QStringLiteral("'manual'"));
        QCOMPARE(desktop->gget(kHttpHost), QStringLiteral("'127.0.0.1'"));
        // The port is a separate integer key, so it is printed without quotes.
        QCOMPARE(desktop->gget(kGnomeHttpPort), QStringLiteral("10809"));
        QCOMPARE(desktop->gget(kHttpsHost), QStringLiteral("'127.0.0.1'"));
        QCOMPARE(desktop->gget(kGnomeHttpsPort), QStringLiteral("10809"));
        // GVariant prints a string holding an apostrophe in double quotes, the others in single
        // quotes.
        QCOMPARE(desktop->gget(kIgnore),
                 QStringLiteral("['localhost', '127.0.0.0/8', '::1', '192.0.2.10', '192.0.2.10:*', \"it's.example\", \"*.it's.example\"]"));
        QCOMPARE(desktop->kread(QStringLiteral("ProxyType")), QStringLiteral("1"));
        QCOMPARE(desktop->kread(QStringLiteral("httpProxy")), QStringLiteral("http://127.0.0.1 10809"));
        QCOMPARE(desktop->kread(QStringLiteral("httpsProxy")), QStringLiteral("http://127.0.0.1 10809"));
        QCOMPARE(desktop->kread(QStringLiteral("NoProxyFor")),
                 QStringLiteral("localhost,127.0.0.0/8,::1,192.0.2.10,192.0.2.10:*,it's.example,*.it's.example"));
        QVERIFY(QFile::exists(journal()));
        // 0x0077 covers the group and other permission bits, so the journal must be readable and
        // writable by its owner only.
        QCOMPARE(QFile::permissions(journal()) & 0x0077, QFileDevice::Permissions());
        // Both calls return coroutine tasks; waitFor runs the event loop until each one finishes.
        QVERIFY(QCoro::waitFor(proxy->isEnabled()));
        QCOMPARE(QCoro::waitFor(proxy->server()), QStringLiteral("127.0.0.1:10809"));

        KIVO_RUN(proxy->disable());
        // The restore must be exact, down to the user's own manual proxy in the second row.
        QCOMPARE(desktop->snapshot(), before);
        QVERIFY(!QFile::exists(journal()));
    }

    // The kill switch after a disconnect: dead port, and the last connect's bypass list.
    void killSwitchKeepsTheLastBypassList()
    {
        // enableKeepingBypass takes only a server; the ignore list comes from the earlier enable,
        // although a disable came between them.
        desktop->setUserProxy();
        const QString before = desktop->snapshot();
        auto proxy = newProxy();
        KIVO_RUN(proxy->enable(QStringLiteral("127.0.0.1:10809"), {"<local>", "b.example"}));
        KIVO_RUN(proxy->disable());
        KIVO_RUN(proxy->enableKeepingBypass(QStringLiteral("127.0.0.1:1")));
        QCOMPARE(desktop->gget(kMode), QStringLiteral("'manual'"));
        QCOMPARE(desktop->gget(kHttpHost), QStringLiteral("'127.0.0.1'"));
        // Port 1 is the kill switch's dead port: traffic is sent to a port with nothing behind it.
        QCOMPARE(desktop->gget(kGnomeHttpPort), QStringLiteral("1"));
        // Only "<local>" and b.example from the earlier enable, with "<local>" expanded as before.
        QCOMPARE(desktop->gget(kIgnore), QStringLiteral("['localhost', '127.0.0.0/8', '::1', 'b.example']"));
        QCOMPARE(desktop->kread(QStringLiteral("httpProxy")), QStringLiteral("http://127.0.0.1 1"));

        // The next connect starts by switching off: the user's settings come back.
        KIVO_RUN(newProxy()->disable());
        // A fresh instance's disable still brings back the user's settings from before the first
        // enable.
        QCOMPARE(desktop->snapshot(), before);
    }

    // A run that crashed with the proxy on: the next run's switch-off replays the journal.
    void journalOutlivesTheRun()
    {
        desktop->setUserProxy();
        const QString before = desktop->snapshot();
        // The enabling instance is destroyed without disabling, as after a crash; only the journal
        // is left for the next one.
        KIVO_RUN(newProxy()->enable(QStringLiteral("127.0.0.1:10809"), {"<local>"}));
        KIVO_RUN(newProxy()->disable());
        QCOMPARE(desktop->snapshot(), before);
    }

    // Settings the user changed after our change are theirs: never overwritten by a restore.
    void userTookOverAfterOurChange()
    {
        KIVO_RUN(newProxy()->enable(QStringLiteral("127.0.0.1:10809"), {"<local>"}));
        // The user's change comes after ours, so the journal no longer describes what is on the
        // desktop.
        desktop->setUserProxy();
        const QString users = desktop->snapshot();

        KIVO_RUN(newProxy()->disable());
        // The user's settings stay, and the journal is still removed, because nothing is left to
        // restore.
        QCOMPARE(desktop->snapshot(), users);
        QVERIFY(!QFile::exists(journal()));

        // And a new change journals the user's current settings, not the stale ones.
        KIVO_RUN(newProxy()->enable(QStringLiteral("127.0.0.1:10809"), {"<local>"}));
        KIVO_RUN(newProxy()->disable());
        QCOMPARE(desktop->snapshot(), users);
    }

    // A GNOME key file that cannot be written: GLib only warns and keeps the old values.
    // The write reads back, fails, and the connect's change leaves both desktops as the
    // user had them.
    void gnomeWriteThatDoesNotTakeFails()
    {
        desktop->setUserProxy();
        const QString before = desktop->snapshot();
        const GnomeProxySettings gnome(desktop->gnomeKeyFile());
        // Keeps the GNOME key file unwritable while this object lives.
        const WriteProtected protectedFile(desktop->gnomeKeyFile());
        QVERIFY(protectedFile.isValid());

        try {
            // The write reads its values back; GLib's silent failure must surface as an
            // AppException naming the key.
            gnome.write({{kHttpHost, QStringLiteral("'192.0.2.1'")}, {kMode, QStringLiteral("'manual'")}});
            QFAIL("the write that did not take was not reported");
        } catch (const AppException &e) {
            QVERIFY2(e.message().contains(QStringLiteral("did not take")) && e.message().contains(QStringLiteral("org.gnome.system.proxy.http host")),
                     qPrintable(e.message()));
        }
        // taskError returns the text of the exception the task ended with.
        const QString error = taskError(newProxy()->enable(QStringLiteral("127.0.0.1:10809"), {"<local>"}));
        QVERIFY2(error.contains(QStringLiteral("GNOME's settings did not take the change")), qPrintable(error));
        // The failed enable leaves KDE as it was too, and leaves no journal behind.
        QCOMPARE(desktop->snapshot(), before);
        QVERIFY(!QFile::exists(journal()));
    }

    // The switch-off looks at each desktop on its own: one the user took over stays as
    // they set it, the other gets the user's settings back.
    void switchOffDecidesPerDesktop_data()
    {
        QTest::addColumn<QString>("takenOver");
        QTest::newRow("GNOME taken over by the user") << "gnome";
        QTest::newRow("KDE taken over by the user") << "kde";
    }

    void switchOffDecidesPerDesktop()
    {
        QFETCH(QString, takenOver);
        desktop->setUserProxy();
        const QString users = desktop->snapshot();
        KIVO_RUN(newProxy()->enable(QStringLiteral("127.0.0.1:10809"), {"<local>"}));
        // Only the taken-over desktop is changed after the enable; the other still holds our
        // values.
        if (takenOver == QLatin1String("gnome")) {
            desktop->gset(kHttpHost, QStringLiteral("'10.9.9.9'"));
            desktop->gset(kGnomeHttpPort, QStringLiteral("8080"));
        } else {
            desktop->kwrite(QStringLiteral("httpProxy"), QStringLiteral("http://10.9.9.9 8080"));
        }
        const QString taken = desktop->snapshot();

        KIVO_RUN(newProxy()->disable());
        QVERIFY(!QFile::exists(journal()));
        // Line by line: the taken-over desktop as the user set it, the other as before.
        const QStringList now = desktop->snapshot().split(u'\n');
        const QStringList was = users.split(u'\n');
        const QStringList set = taken.split(u'\n');
        // Relies on the three snapshots having the same lines in the same order; lines starting
        // with "org.gnome" are GNOME's and all others KDE's.
        for (qsizetype i = 0; i < now.size(); ++i) {
            const bool gnomeLine = now[i].startsWith(QLatin1String("org.gnome"));
            // For takenOver "kde", a GNOME line gives true == false, so it is compared with the
            // user's earlier settings; a KDE line is compared with the taken-over ones.
            const bool keptByUser = gnomeLine == (takenOver == QLatin1String("gnome"));
            QCOMPARE(now[i], keptByUser ? set[i] : was[i]);
        }
    }

    // A desktop that refuses to take the user's settings back keeps the journal, and a
    // later switch-off brings that desktop back too, although the other one is back
    // already.
    void journalStaysUntilBothDesktopsAreBack()
    {
        desktop->setUserProxy();
        const QString users = desktop->snapshot();
        KIVO_RUN(newProxy()->enable(QStringLiteral("127.0.0.1:10809"), {"<local>"}));
        QFile kde(desktop->kdeFile());
        QVERIFY(kde.open(QIODevice::ReadOnly));
        // Keeps the file's content with our values so the same bytes can be written back unlocked
        // later.
        const QByteArray ours = kde.readAll();
        kde.close();
        QVERIFY(kde.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // "[$i]" at the top locks the whole file, as the "file locked down" row of
        // kdeWriteRefusedWhenLocked shows, so KDE's restore is refused.
        kde.write("[$i]\n" + ours);
        kde.close();

        const QString error = taskError(newProxy()->disable());
        QVERIFY2(error.contains(QStringLiteral("KDE's proxy settings not restored")), qPrintable(error));
        // GNOME is back to the user's proxy host even though KDE failed: each desktop is restored
        // on its own.
        QCOMPARE(desktop->gget(kHttpHost), QStringLiteral("'10.20.30.40'"));
        // The journal stays because KDE still holds our values.
        QVERIFY(QFile::exists(journal()));

        QVERIFY(kde.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // Writing back the saved bytes removes the lock while keeping our values.
        kde.write(ours);
        kde.close();
        // This disable must restore KDE although GNOME is back already, and only then remove the
        // journal.
        KIVO_RUN(newProxy()->disable());
        QCOMPARE(desktop->snapshot(), users);
        QVERIFY(!QFile::exists(journal()));
    }

    // Where the desktops differ (one refused a change), the start-up check hears the kill
    // switch's dead port first, then our tunnel, then GNOME's server.
    void serverWhereTheDesktopsDiffer_data()
    {
        QTest::addColumn<QString>("gnome");
        QTest::addColumn<QString>("kde");
        QTest::addColumn<QString>("server");
        QTest::newRow("GNOME dead port, KDE tunnel") << "127.0.0.1:1" << "127.0.0.1:10809" << "127.0.0.1:1";
        QTest::newRow("GNOME tunnel, KDE dead port") << "127.0.0.1:10809" << "127.0.0.1:1" << "127.0.0.1:1";
        QTest::newRow("GNOME the user's, KDE tunnel") << "10.20.30.40:3128" << "127.0.0.1:10809" << "127.0.0.1:10809";
        QTest::newRow("GNOME the user's, KDE another") << "10.20.30.40:3128" << "10.9.9.9:8080" << "10.20.30.40:3128";
        QTest::newRow("GNOME off, KDE the user's") << "" << "10.9.9.9:8080" << "10.9.9.9:8080";
    }

    void serverWhereTheDesktopsDiffer()
    {
        QFETCH(QString, gnome);
        QFETCH(QString, kde);
        QFETCH(QString, server);
        if (!gnome.isEmpty()) {
            const qsizetype colon = gnome.lastIndexOf(u':');
            desktop->gset(kHttpHost, QLatin1Char('\'') + gnome.left(colon) + QLatin1Char('\''));
            desktop->gset(kGnomeHttpPort, gnome.mid(colon + 1));
            desktop->gset(kMode, QStringLiteral("'manual'"));
        }
        // KDE is always set to manual type 1 here, so only GNOME's side can be off.
        desktop->kwrite(QStringLiteral("ProxyType"), QStringLiteral("1"));
        desktop->kwrite(QStringLiteral("httpProxy"), QStringLiteral("http://") + QString(kde).replace(u':', u' '));
        // No enable ran and no journal exists, so server() is read from the desktop settings
        // alone.
        QCOMPARE(QCoro::waitFor(newProxy()->server()), server);
    }

    // The start-up rule on the Linux settings: our tunnel left by a crash goes (the dead
    // port instead with the kill switch on), the kill switch's dead port goes where the
    // kill switch is off now, anything else stays. The engine sweep runs in every case.
    void staleProxyAtStartUp_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("server");
        // "" leaves killSwitchSetting unset.
        QTest::addColumn<QString>("killSwitch"); // "": nobody says, "on", "off", "unreadable"
        QTest::addColumn<QString>("after");      // "none": off, "kept", "dead port"
        // Both 10809 and 10808 count as our tunnel.
        QTest::newRow("our tunnel 10809") << "manual" << "127.0.0.1:10809" << "" << "none";
        QTest::newRow("our tunnel 10808") << "manual" << "127.0.0.1:10808" << "off" << "none";
        QTest::newRow("our tunnel, kill switch on") << "manual" << "127.0.0.1:10809" << "on" << "dead port";
        QTest::newRow("kill switch's dead port, kill switch on") << "manual" << "127.0.0.1:1" << "on" << "kept";
        QTest::newRow("kill switch's dead port, settings unreadable") << "manual" << "127.0.0.1:1" << "unreadable" << "kept";
        QTest::newRow("kill switch's dead port, kill switch off") << "manual" << "127.0.0.1:1" << "off" << "none";
        QTest::newRow("another server") << "manual" << "10.0.0.5:3128" << "on" << "kept";
        QTest::newRow("proxy off") << "none" << "127.0.0.1:10809" << "on" << "kept";
    }

    void staleProxyAtStartUp()
    {
        QFETCH(QString, mode);
        QFETCH(QString, server);
        QFETCH(QString, killSwitch);
        QFETCH(QString, after);
        // Only GNOME is set, from the row's server split at its last colon; KDE keeps the
        // sandbox's settings.
        const qsizetype colon = server.lastIndexOf(u':');
        desktop->gset(kHttpHost, QLatin1Char('\'') + server.left(colon) + QLatin1Char('\''));
        desktop->gset(kGnomeHttpPort, server.mid(colon + 1));
        desktop->gset(kMode, QLatin1Char('\'') + mode + QLatin1Char('\''));
        const QString pidFile = desktop->path() + QStringLiteral("/engine.pid");
        {
            QFile f(pidFile);
            QVERIFY(f.open(QIODevice::WriteOnly));
            // The sweep is expected to delete this file, as checked at the end, whatever the entry
            // holds.
            f.write("999999999\n/nonexistent/xray\n");
        }

        // Records every command passed through it while still running it on the real runner, so
        // the test can see whether any tool was started.
        RecordingRunner recording(*runner);
        DesktopSystemProxy proxy(recording, journal());
        PidFileEngineSweep sweep(pidFile);
        // Clears earlier lines so the log checks below see only this service's start-up.
        Log::clear();
        VpnWindowsService service(EngineServiceOptions{}, &proxy, &sweep);
        // As the connection controller hands in its settings, right after making the service.
        if (!killSwitch.isEmpty()) {
            // Assigned right after construction, before the event loop runs; rows with "on" or
            // "unreadable" expect it to change the result, and nullopt stands for a setting that
            // cannot be read.
            service.killSwitchSetting = [killSwitch]() -> QCoro::Task<std::optional<bool>> {
                if (killSwitch == QLatin1String("unreadable"))
                    co_return std::nullopt;
                co_return killSwitch == QLatin1String("on");
            };
        }
        QSignalSpy done(&service, &VpnWindowsService::startupCleanupFinished);
        // The start-up cleanup is waited for here, up to 20 seconds.
        QVERIFY(service.startupCleanupDone() || done.wait(20000));

        // "none" means the proxy was switched off: mode 'none'.
        if (after == QLatin1String("none")) {
            QCOMPARE(desktop->gget(kMode), QStringLiteral("'none'"));
        } else if (after == QLatin1String("kept")) {
            // "kept" means mode and port are still the row's own.
            QCOMPARE(desktop->gget(kMode), QLatin1Char('\'') + mode + QLatin1Char('\''));
            QCOMPARE(desktop->gget(kGnomeHttpPort), server.mid(colon + 1));
        } else {
            QCOMPARE(desktop->gget(kMode), QStringLiteral("'manual'"));
            QCOMPARE(desktop->gget(kHttpHost), QStringLiteral("'127.0.0.1'"));
            QCOMPARE(desktop->gget(kGnomeHttpPort), QStringLiteral("1"));
            // "dead port" also requires the kill-switch log line.
            QVERIFY(Log::lines().contains(QStringLiteral("VpnWindowsService: Kill switch proxy set (blocks internet)")));
        }
        QCOMPARE(Log::lines().contains(QStringLiteral("VpnWindowsService: Detected stale proxy from previous crash, cleaning up")),
                 mode == QLatin1String("manual") && server.startsWith(QLatin1String("127.0.0.1:1080")));
        // The settings are read in this process: no tool runs at all.
        QVERIFY2(recording.commands.isEmpty(), qPrintable(recording.commands.join(u'\n')));
        QVERIFY(!QFile::exists(pidFile)); // swept
    }

    // KDE's running programs are told after each change of kioslaverc, with the signal
    // KDE's own proxy settings send, on the session bus of the desktop's environment (a
    // private bus here); not where nothing changed. Without a bus it is logged.
    void kdeProgramsAreTold()
    {
        desktop->setUserProxy();
        const QString users = desktop->snapshot();
        QProcess daemon;
        // A private session bus; --print-address=1 writes its address on standard output.
        daemon.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
        QVERIFY(daemon.waitForStarted(5000));
        // Runs on every exit from the test, failed checks included, so no daemon or named
        // connection is left behind.
        const auto stop = qScopeGuard([&daemon] {
            QDBusConnection::disconnectFromBus(QStringLiteral("kde-watcher"));
            daemon.terminate();
            daemon.waitForFinished(5000);
        });
        // The address is read only once the daemon has printed a full line.
        QVERIFY(QTest::qWaitFor([&] { return daemon.canReadLine(); }, 5000));
        const QString address = QString::fromUtf8(daemon.readLine()).trimmed();
        // A named connection, so the guard can close it by that name.
        QDBusConnection watcher = QDBusConnection::connectToBus(address, QStringLiteral("kde-watcher"));
        QVERIFY(watcher.isConnected());
        Reparses seen;
        // An empty service matches any sender of reparseSlaveConfiguration on /KIO/Scheduler.
        QVERIFY(watcher.connect(QString(), QStringLiteral("/KIO/Scheduler"), QStringLiteral("org.kde.KIO.Scheduler"),
                                QStringLiteral("reparseSlaveConfiguration"), &seen, SLOT(reparse(QString))));
        QProcessEnvironment env = desktop->environment();
        // Only this runner's environment names the private bus; the default runner's does not.
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
        ProcessCommandRunner onBus(QStringList{}, env);
        {
            DesktopSystemProxy proxy(onBus, journal());
            KIVO_RUN(proxy.enable(QStringLiteral("127.0.0.1:10809"), {"<local>"}));
            // QTRY waits because the signal arrives asynchronously.
            QTRY_COMPARE(seen.arguments.size(), 1);
            KIVO_RUN(proxy.enableKeepingBypass(QStringLiteral("127.0.0.1:1")));
            QTRY_COMPARE(seen.arguments.size(), 2);
            KIVO_RUN(proxy.disable());
            QTRY_COMPARE(seen.arguments.size(), 3);
            KIVO_RUN(proxy.disable()); // the user's own already
            // Gives a late, unwanted fourth signal time to arrive before the count is checked.
            QTest::qWait(300);
            // Three signals, each with an empty string argument.
            QCOMPARE(seen.arguments, QStringList(3, QString()));
            QCOMPARE(desktop->snapshot(), users);
        }

        // The desktop's environment names no bus.
        Log::clear();
        DesktopSystemProxy noBus(*runner, journal());
        KIVO_RUN(noBus.enable(QStringLiteral("127.0.0.1:10809"), {"<local>"}));
        // The enable still succeeds; the missing notice is only logged.
        QVERIFY(Log::lines().contains(QStringLiteral("DesktopSystemProxy: KDE's programs were not told of the proxy change: no session bus")));
        KIVO_RUN(noBus.disable());
        QCOMPARE(desktop->snapshot(), users);
    }

    // Our kioslaverc edits and KDE's own tools read each other's values.
    void kdeValuesRoundTripWithKdesTools_data()
    {
        QTest::addColumn<QString>("value");
        QTest::newRow("plain") << "http://127.0.0.1 10809";
        // These rows need KDE's escaping: leading and trailing blanks, tab, backslash, newline and
        // non-ASCII text.
        QTest::newRow("blanks at both ends") << "  padded  ";
        QTest::newRow("tab, backslash, newline") << "a\tb\\c\nd";
        QTest::newRow("separators kept") << "a.example,b.example;c=d[e]";
        QTest::newRow("non-ASCII") << QStringLiteral("пример.рф,✓");
    }

    void kdeValuesRoundTripWithKdesTools()
    {
        QFETCH(QString, value);
        // Bound to one file and one group; reads and writes touch only keys of that group.
        const KdeConfigFile file(desktop->path() + QStringLiteral("/.config/kioslaverc"), QStringLiteral("Proxy Settings"));

        // Our write, read back by KDE's own tool.
        file.write({{QStringLiteral("NoProxyFor"), value}});
        QCOMPARE(desktop->kread(QStringLiteral("NoProxyFor")), value);

        desktop->kwrite(QStringLiteral("httpProxy"), value);
        // KDE's write, read back by ours.
        QCOMPARE(file.read({QStringLiteral("httpProxy")}).value(QStringLiteral("httpProxy")), value);
    }

    // An edit touches only its own lines; KDE's tools would rewrite the whole file.
    void kdeEditKeepsTheRestOfTheFile()
    {
        const QString path = desktop->path() + QStringLiteral("/.config/kioslaverc");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // The byte 0xE9 is not valid UTF-8, so it tests that untouched lines survive byte for
        // byte.
        f.write("# the user's note, in Latin-1: caf\xe9\n[Other]\nProxyType=7\n\n[Proxy Settings]\nProxyType=0\nhttpProxy[de]=local\nNoProxyFor=old\n\n[Last]\nx=1\n");
        f.close();
        const KdeConfigFile file(path, QStringLiteral("Proxy Settings"));
        // std::nullopt removes a key.
        file.write({{QStringLiteral("httpProxy"), QStringLiteral("http://127.0.0.1 10809")},
                    {QStringLiteral("NoProxyFor"), std::nullopt},
                    {QStringLiteral("ProxyType"), QStringLiteral("1")}});
        QVERIFY(f.open(QIODevice::ReadOnly));
        // The old ProxyType and NoProxyFor lines are gone, the localized httpProxy[de] stays, and
        // the new values close the group in the order passed; other groups are unchanged.
        QCOMPARE(f.readAll(),
                 QByteArray("# the user's note, in Latin-1: caf\xe9\n[Other]\nProxyType=7\n\n[Proxy Settings]\nhttpProxy[de]=local\n"
                                "httpProxy=http://127.0.0.1 10809\nProxyType=1\n\n[Last]\nx=1\n"));
        QCOMPARE(desktop->kread(QStringLiteral("ProxyType")), QStringLiteral("1"));
        // The removed key reads back as empty through KDE's tool.
        QCOMPARE(desktop->kread(QStringLiteral("NoProxyFor")), QString());
    }

    // A group locked down by the administrator, or a file another program holds locked:
    // the write fails and changes nothing.
    void kdeWriteRefusedWhenLocked_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("holdLock");
        // "[$i]" marks an immutable group, key or whole file.
        QTest::newRow("group locked down") << QByteArray("[Proxy Settings][$i]\nProxyType=0\n") << false;
        QTest::newRow("key locked down") << QByteArray("[Proxy Settings]\nProxyType[$i]=0\n") << false;
        QTest::newRow("file locked down") << QByteArray("[$i]\n[Proxy Settings]\nProxyType=0\n") << false;
        QTest::newRow("file locked by KConfig") << QByteArray("[Proxy Settings]\nProxyType=0\n") << true;
    }

    void kdeWriteRefusedWhenLocked()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, holdLock);
        const QString path = desktop->path() + QStringLiteral("/.config/kioslaverc");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(content);
        f.close();
        // The lock object exists in every row, but only the last row holds it; it is released when
        // it goes out of scope.
        QLockFile lock(path + QStringLiteral(".lock"));
        if (holdLock)
            QVERIFY(lock.tryLock(0));
        const KdeConfigFile file(path, QStringLiteral("Proxy Settings"));
        // The write must throw rather than skip the lock.
        QVERIFY_THROWS_EXCEPTION(AppException, file.write({{QStringLiteral("ProxyType"), QStringLiteral("1")}}));
        QVERIFY(f.open(QIODevice::ReadOnly));
        // The file must be byte for byte as it was written.
        QCOMPARE(f.readAll(), content);
    }

    // A text that is not a value of the key's type fails the whole call before anything
    // is written.
    void gnomeRejectsABadValueAndWritesNothing()
    {
        const GnomeProxySettings gnome(desktop->path() + QStringLiteral("/.config/glib-2.0/settings/keyfile"));
        // The key file need not exist yet for the settings to count as available.
        QVERIFY(gnome.isAvailable());
        // 'x' is a string where the port key wants an integer, so the whole call fails, the valid
        // host included.
        QVERIFY_THROWS_EXCEPTION(AppException, gnome.write({{kHttpHost, QStringLiteral("'192.0.2.1'")}, {kGnomeHttpPort, QStringLiteral("'x'")}}));
        // 70000 is above the largest port, 65535.
        QVERIFY_THROWS_EXCEPTION(AppException, gnome.write({{kHttpHost, QStringLiteral("'192.0.2.1'")}, {kGnomeHttpPort, QStringLiteral("70000")}}));
        // An unknown key fails the same way.
        QVERIFY_THROWS_EXCEPTION(AppException, gnome.write({{QStringLiteral("org.gnome.system.proxy no-such-key"), QStringLiteral("1")}}));
        // Still GNOME's default, so none of the three rejected calls wrote the host.
        QCOMPARE(desktop->gget(kHttpHost), QStringLiteral("''"));
        gnome.write({{kHttpHost, QStringLiteral("'192.0.2.1'")}, {kGnomeHttpPort, QStringLiteral("8080")}});
        QCOMPARE(desktop->gget(kHttpHost), QStringLiteral("'192.0.2.1'"));
        // Values come back as GVariant text; mode, never written, reads as its default 'none'.
        QCOMPARE(gnome.read({kHttpHost, kGnomeHttpPort, kMode}),
                 (QMap<QString, QString>{{kHttpHost, "'192.0.2.1'"}, {kGnomeHttpPort, "8080"}, {kMode, "'none'"}}));
    }
};

// Runs with a QCoreApplication and no GUI; its event loop drives the coroutine tasks, QSignalSpy
// waits and D-Bus signals.
QTEST_GUILESS_MAIN(SystemProxyTest)
#include "tst_system_proxy.moc"

// The whole road on loopback, through the service tree the program builds: sign-in on
// the Auth emulator, the power toggle, the account made on the panel peer, the local
// VLESS+TLS server's link, the stand-in engine, the private desktop's proxy, a page
// fetched through that proxy and the tunnel, and back.
#include "demo_stack.h"

#include "core/log.h"
#include "platform/share.h"
#include "services/log_service.h"
#include "services/auth_service.h"
#include "services/vpn_provider.h"
#include "services/vpn_windows_service.h"
#include "support/wait.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QJsonObject>
#include <QTest>

#include <csignal>

using namespace kivo;
using namespace kivo::test;

namespace {

const QString kPassword = QStringLiteral("Road-Test-Pass-1357");

bool processAlive(qint64 pid)
{
    return pid > 0 && ::kill(pid_t(pid), 0) == 0;
}

void killSwitchRows()
{
    QTest::addColumn<bool>("killSwitch");
    QTest::newRow("kill switch off") << false;
    QTest::newRow("kill switch on: the proxy ends on the dead port") << true;
}

} // namespace

class TestRoad : public QObject {
    Q_OBJECT

    DemoStack stack;
    int m_serial = 0;
    QString m_userBefore; // the private desktop's proxy before a case

    struct App {
        std::unique_ptr<ServiceTree> tree;
        ~App() { wait(DemoStack::shutDown(std::move(tree))); }
        VpnProvider &vpn() { return tree->vpnProvider(); }
    };

    // A program start with a signed-in user whose start-up sync has ended.
    std::unique_ptr<App> signedInApp()
    {
        auto app = std::make_unique<App>();
        app->tree = wait(stack.signedInApp(QStringLiteral("road%1@kivo.test").arg(++m_serial), kPassword));
        return app;
    }

    // A signed-in app that has connected, with the kill switch on or off first.
    std::unique_ptr<App> connectedApp(bool killSwitch)
    {
        auto app = signedInApp();
        if (killSwitch)
            wait(app->vpn().setKillSwitch(true));
        wait(app->vpn().toggle(app->tree->authService().hasPremiumAccess()));
        return app;
    }

    // Once the engine is gone: with the kill switch the proxy points at the dead port,
    // without it the user's own settings are back.
    bool proxyAfterTheEngine(bool killSwitch)
    {
        if (!killSwitch)
            return stack.desktop().snapshot() == m_userBefore;
        const DesktopProxy p = stack.desktopProxy();
        return p.mode == QLatin1String("manual") && p.host == QLatin1String("127.0.0.1") && p.port == 1;
    }

    // The log as the user exports it.
    QString exportedLog()
    {
        struct KeepingShare : Share {
            void shareFile(const QString &, const QString &) override {}
        } share;
        QTemporaryDir folder;
        const std::optional<QString> path = LogService::exportLogs(share, folder.path());
        QFile file(path.value_or(QString()));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    // The panel account the app made for this run.
    QString createdAccount()
    {
        QString name;
        for (const PanelPeer::Request &r : stack.panel().requests()) {
            if (r.method == "POST" && r.path == QLatin1String("/api/user"))
                name = r.json()[QStringLiteral("username")].toString();
        }
        return name;
    }

private Q_SLOTS:
    void initTestCase()
    {
        Log::setConsoleEnabled(qEnvironmentVariableIsSet("KIVO_TEST_LOG"));
        QString error;
        QVERIFY2(stack.start(true, &error), qPrintable(error));
    }

    void init()
    {
        stack.desktop().setUserProxy();
        m_userBefore = stack.desktop().snapshot();
        stack.panel().clearRequests();
        Log::clear();
    }

    void cleanup()
    {
        QVERIFY2(QTest::qWaitFor([] { return DemoStack::enginePortsFree(); }, 5000), "an engine outlived its test");
    }

    void wholeRoad_data() { killSwitchRows(); }

    void wholeRoad()
    {
        QFETCH(bool, killSwitch);
        auto app = connectedApp(killSwitch);
        VpnProvider &vpn = app->vpn();
        QCOMPARE(vpn.status(), VpnStatus::connected);

        // Panels synced: the account was made on the first panel for this user.
        const QString account = createdAccount();
        QVERIFY2(!account.isEmpty(), qPrintable(stack.panel().requestLines().join(QLatin1Char('\n'))));
        QVERIFY(stack.panel().user(account).has_value());
        QVERIFY(!vpn.isLimitExceeded());
        // The local server's link chosen, the engine up, the desktop's proxy on it.
        QCOMPARE(vpn.currentLink().value_or(QString()), stack.link());
        QCOMPARE(vpn.locationName(), QStringLiteral("Local test"));
        QVERIFY(processAlive(vpn.windowsService().enginePid().value_or(0)));
        const DesktopProxy on = stack.desktopProxy();
        QCOMPARE(on.mode, QStringLiteral("manual"));
        QCOMPARE(on.host, QStringLiteral("127.0.0.1"));
        QCOMPARE(on.port, 10809);

        // The page through the desktop's proxy reaches the local server through the tunnel.
        const QByteArray page = wait(stack.fetchThroughDesktopProxy(stack.pageUrl()));
        QCOMPARE(page, QByteArray(DemoStack::kPageText));
        QVERIFY2(stack.vless().accessLog().contains(QStringLiteral("127.0.0.1:%1").arg(stack.pageUrl().port())),
                 qPrintable(stack.vless().accessLog()));
        // The user's browsing stays out of the log the user hands to support; what the
        // engine says otherwise is kept.
        const QString exported = exportedLog();
        QVERIFY2(exported.contains(QStringLiteral("XRAY STDOUT: ")), qPrintable(exported));
        QVERIFY2(!exported.contains(QStringLiteral(":%1").arg(stack.pageUrl().port())), qPrintable(exported));

        wait(vpn.toggle());
        QCOMPARE(vpn.status(), VpnStatus::disconnected);
        QVERIFY(!vpn.windowsService().enginePid());
        QVERIFY2(proxyAfterTheEngine(killSwitch), qPrintable(stack.desktop().snapshot()));
    }

    void freeUserOverTheLimit()
    {
        auto app = signedInApp();
        QVERIFY(app);
        const QString account = createdAccount();
        QVERIFY(!account.isEmpty());
        stack.panel().setUsedTraffic(account, qint64(DemoStack::kFreeLimitGb) * VpnProvider::kBytesPerGb);

        VpnProvider &vpn = app->vpn();
        wait(vpn.toggle(app->tree->authService().hasPremiumAccess()));
        QCOMPARE(vpn.status(), VpnStatus::error);
        QCOMPARE(vpn.errorMessage().value_or(QString()), QStringLiteral("limit_reached"));
        QVERIFY(!vpn.windowsService().enginePid());
        QVERIFY(DemoStack::enginePortsFree());
        QCOMPARE(stack.desktop().snapshot(), m_userBefore);
    }

    void engineDeathEndsInError_data() { killSwitchRows(); }

    void engineDeathEndsInError()
    {
        QFETCH(bool, killSwitch);
        auto app = connectedApp(killSwitch);
        VpnProvider &vpn = app->vpn();
        QCOMPARE(vpn.status(), VpnStatus::connected);
        QVERIFY(vpn.metersRunning());

        QElapsedTimer sinceKill;
        sinceKill.start();
        ::kill(pid_t(vpn.windowsService().enginePid().value_or(0)), SIGKILL);
        QTRY_COMPARE_WITH_TIMEOUT(vpn.status(), VpnStatus::error, 1000);
        qInfo("engine killed -> error after %lld ms", sinceKill.elapsed());
        QVERIFY2(vpn.errorMessage().value_or(QString()).startsWith(QLatin1String("Exception: VPN engine stopped unexpectedly")),
                 qPrintable(vpn.errorMessage().value_or(QString())));
        QVERIFY(!vpn.metersRunning());
        QCOMPARE(vpn.stats(), VpnStats::zero);

        QTRY_VERIFY2_WITH_TIMEOUT(proxyAfterTheEngine(killSwitch), qPrintable(stack.desktop().snapshot()), 10000);
        // A new connect leaves the error state.
        wait(vpn.toggle());
        QCOMPARE(vpn.status(), VpnStatus::connected);
        wait(vpn.toggle());
        QCOMPARE(vpn.status(), VpnStatus::disconnected);
    }
};

QTEST_GUILESS_MAIN(TestRoad)
#include "tst_road.moc"

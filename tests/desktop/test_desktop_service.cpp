// The desktop integration through its tray and window interfaces, with a real provider
// (no panels, no engine: a connect attempt ends in the error state), and the real X11
// hot key typed with xdotool on a private X server. The exit path runs on the whole
// engine road: the panel and functions peers, the stand-in engine tunnelling to the local
// VLESS+TLS server, and a private desktop whose proxy the real GNOME settings hold.
#include "demo_stack.h"

#include "core/async.h"
#include "core/log.h"
#include "platform/linux/desktop_system_proxy.h"
#include "platform/command_runner.h"
#include "platform/global_hot_key.h"
#include "platform/system_proxy.h"
#include "services/desktop_service.h"
#include "services/vpn_provider.h"
#include "support/provider_rig.h"
#include "support/wait.h"
#include "support/xvfb.h"

#include <QCoro/QCoroTimer>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <csignal>

using namespace kivo;

Q_DECLARE_METATYPE(kivo::VpnStatus)

namespace {

class FakeTray : public Tray {
public:
    bool failInit = false;
    QString icon, toolTip, title;
    QList<TrayMenuEntry> menu;
    int menuSets = 0, iconSets = 0, popUps = 0;

    void init(const QString &t, const QString &i, const QString &tip) override
    {
        if (failInit)
            throw AppException(QStringLiteral("no notification area"));
        title = t;
        icon = i;
        toolTip = tip;
    }
    void setIcon(const QString &i) override { icon = i, ++iconSets; }
    void setToolTip(const QString &t) override { toolTip = t; }
    void setContextMenu(const QList<TrayMenuEntry> &entries) override { menu = entries, ++menuSets; }
    void popUpContextMenu() override { ++popUps; }
    void click(const QString &event) { Q_EMIT trayEvent(event); }
};

class FakeWindow : public WindowControl {
public:
    bool visible = true, preventClose = false;
    int shows = 0, focuses = 0;
    void show() override { visible = true, ++shows; }
    void focus() override { ++focuses; }
    void hide() override { visible = false; }
    void setPreventClose(bool on) override { preventClose = on; }
    bool isPreventClose() const override { return preventClose; }
    void close() { Q_EMIT closeRequested(); }
};

// A hot key pressed by the test itself.
class PressableHotKey : public GlobalHotKey {
public:
    bool registered = false;
    bool registerKey() override { return registered = true; }
    void unregisterAll() override { registered = false; }
    bool isRegistered() const override { return registered; }
};

class FakeLaunch : public LaunchAtStartup {
public:
    QString name, path;
    bool enabled = false;
    void setup(const QString &n, const QString &p) override { name = n, path = p; }
    void enable() override { enabled = true; }
    void disable() override { enabled = false; }
    bool isEnabled() override { return enabled; }
};

// The desktop's system proxy, whose writes take a while each (as on a loaded machine)
// and whose switching off can be held up for as long as a test wants. Its waits are its
// own: gone with it, as the platform's proxy goes with the program.
class StallingProxy : public QObject, public SystemProxy {
public:
    explicit StallingProxy(std::unique_ptr<SystemProxy> real) : m_real(std::move(real)) {}

    bool stalled = false;
    std::chrono::milliseconds delay{0}; // before each write
    QStringList calls;                  // every write, as it is asked for

    QCoro::Task<> enable(QString server, QStringList bypass, OnFailure onFailure) override
    {
        calls << QStringLiteral("enable ") + server;
        return enableLater(this, server, bypass, onFailure);
    }
    QCoro::Task<> enableKeepingBypass(QString server) override
    {
        calls << QStringLiteral("block ") + server;
        return blockLater(this, server);
    }
    QCoro::Task<> disable() override
    {
        calls << QStringLiteral("disable");
        return disableAfterStall(this);
    }
    bool disableNow() override
    {
        calls << QStringLiteral("disable now");
        return m_real->disableNow();
    }
    bool enableKeepingBypassNow(QString server) override
    {
        calls << QStringLiteral("block now ") + server;
        return m_real->enableKeepingBypassNow(server);
    }
    QCoro::Task<bool> isEnabled() override { return m_real->isEnabled(); }
    QCoro::Task<QString> server() override { return m_real->server(); }

private:
    static QCoro::Task<> enableLater(StallingProxy *self, QString server, QStringList bypass, OnFailure onFailure)
    {
        co_await kivo::sleepFor(self, self->delay);
        co_await self->m_real->enable(server, bypass, onFailure);
    }
    static QCoro::Task<> blockLater(StallingProxy *self, QString server)
    {
        co_await kivo::sleepFor(self, self->delay);
        co_await self->m_real->enableKeepingBypass(server);
    }
    static QCoro::Task<> disableAfterStall(StallingProxy *self)
    {
        co_await kivo::sleepFor(self, self->delay);
        while (self->stalled)
            co_await kivo::sleepFor(self, std::chrono::milliseconds(20));
        co_await self->m_real->disable();
    }

    std::unique_ptr<SystemProxy> m_real;
};

bool processAlive(qint64 pid)
{
    return pid > 0 && ::kill(pid_t(pid), 0) == 0;
}

// A provider with no panels and no engine behind it; a connect attempt fails quickly.
std::unique_ptr<test::ProviderRig> offlineRig()
{
    VpnProvider::Options options;
    options.retryDelay = std::chrono::milliseconds(10);
    options.autoConnectDelay = std::chrono::milliseconds(10);
    return test::ProviderRig::offline(options);
}

} // namespace

class TestDesktopService : public QObject {
    Q_OBJECT

    FakeTray m_tray;
    FakeWindow m_window;
    FakeLaunch m_launch;
    int m_exitCode = -1;
    std::function<void()> m_atExit; // looks at the world when the exit function runs
    std::unique_ptr<test::DemoStack> m_stack; // started by the first case that needs it

    // The whole road's peers and private desktop; empty when they are up.
    QString startStack()
    {
        if (m_stack)
            return QString();
        m_stack = std::make_unique<test::DemoStack>();
        QString error;
        if (!m_stack->start(false, &error)) {
            m_stack.reset();
            return error.isEmpty() ? QStringLiteral("the demo stack did not start") : error;
        }
        return QString();
    }

    DesktopService::Parts parts(GlobalHotKey *hotKey = nullptr)
    {
        DesktopService::Parts p;
        p.tray = &m_tray;
        p.window = &m_window;
        p.launch = &m_launch;
        p.hotKey = hotKey;
        p.appPath = QStringLiteral("/opt/kivo/kivo_vpn");
        p.urlLauncher = UrlLauncher([](const QUrl &) { return true; });
        p.exit = [this](int code) {
            m_exitCode = code;
            if (m_atExit)
                m_atExit();
        };
        return p;
    }

private Q_SLOTS:
    void initTestCase() { Log::setConsoleEnabled(false); }
    void init()
    {
        m_tray.menu.clear();
        m_tray.menuSets = m_tray.iconSets = m_tray.popUps = 0;
        m_tray.failInit = false;
        m_window.shows = m_window.focuses = 0;
        m_window.visible = true;
        m_window.preventClose = false;
        m_launch.enabled = false;
        m_exitCode = -1;
        m_atExit = nullptr;
        Log::clear();
    }

    void cleanup()
    {
        if (m_stack)
            QVERIFY2(QTest::qWaitFor([] { return test::DemoStack::enginePortsFree(); }, 5000), "an engine outlived its test");
    }

    void statusTable_data()
    {
        QTest::addColumn<VpnStatus>("status");
        QTest::addColumn<QString>("icon");
        QTest::addColumn<QString>("toolTip");
        QTest::addColumn<QString>("first");
        QTest::newRow("disconnected") << VpnStatus::disconnected << "assets/icon/tray_icon.ico"
                                      << "Kivo VPN — Disconnected" << "▶  Подключить VPN";
        QTest::newRow("connecting") << VpnStatus::connecting << "assets/icon/tray_icon_connecting.ico"
                                    << "Kivo VPN — Connecting..." << "⌛  Подключение...";
        QTest::newRow("connected") << VpnStatus::connected << "assets/icon/tray_icon_connected.ico"
                                   << "Kivo VPN — Connected" << "⬛  Отключить VPN";
        QTest::newRow("disconnecting") << VpnStatus::disconnecting << "assets/icon/tray_icon_connecting.ico"
                                       << "Kivo VPN — Disconnecting..." << "⌛  Подключение...";
        QTest::newRow("error") << VpnStatus::error << "assets/icon/tray_icon_error.ico" << "Kivo VPN — Error"
                               << "▶  Подключить VPN";
    }

    void statusTable()
    {
        QFETCH(VpnStatus, status);
        QFETCH(QString, icon);
        QFETCH(QString, toolTip);
        QFETCH(QString, first);
        QCOMPARE(DesktopService::iconFor(status), icon);
        QCOMPARE(DesktopService::toolTipFor(status), toolTip);
        QCOMPARE(DesktopService::firstLabelFor(status), first);
        // The icon files exist.
        QVERIFY(QFile::exists(qEnvironmentVariable("KIVO_SOURCE_DIR") + QLatin1Char('/') + icon));
    }

    void initSetsUpTrayWindowAndLaunch()
    {
        auto rig = offlineRig();
        DesktopService desktop(parts());
        m_launch.enabled = false; // the first start switches it on
        test::wait(desktop.init(rig->vpn.get()));
        QVERIFY(desktop.trayReady());
        QVERIFY(m_launch.enabled);
        QCOMPARE(m_launch.name, QStringLiteral("Kivo VPN"));
        QCOMPARE(m_tray.title, QStringLiteral("Kivo VPN"));
        QCOMPARE(m_tray.icon, QStringLiteral("assets/icon/tray_icon.ico"));
        QCOMPARE(m_tray.toolTip, QStringLiteral("Kivo VPN — Disconnected"));
        QVERIFY(m_window.preventClose);

        const QStringList labels = [&] {
            QStringList l;
            for (const auto &e : m_tray.menu)
                l << (e.isSeparator() ? QStringLiteral("---") : e.label);
            return l;
        }();
        QCOMPARE(labels, (QStringList{QStringLiteral("▶  Подключить VPN"), QStringLiteral("---"),
                                      QStringLiteral("🌐  Наш сайт"), QStringLiteral("💬  Telegram"),
                                      QStringLiteral("---"), QStringLiteral("🖥  Открыть окно"),
                                      QStringLiteral("❌  Выход")}));
        for (const auto &e : m_tray.menu)
            QVERIFY(e.isSeparator() || e.enabled);

        // Close hides; a left click and the open-window entry bring the window back.
        m_window.close();
        QVERIFY(!m_window.visible);
        m_tray.click(QStringLiteral("click"));
        QVERIFY(m_window.visible);
        QCOMPARE(m_window.focuses, 1);
        m_window.hide();
        m_tray.menu[5].action();
        QVERIFY(m_window.visible);
        m_tray.click(QStringLiteral("right-click"));
        QCOMPARE(m_tray.popUps, 1);
        m_tray.click(QStringLiteral("double-click"));
        QCOMPARE(m_tray.popUps, 1);

        test::wait(desktop.setLaunchAtStartup(false));
        QVERIFY(!desktop.isLaunchAtStartupEnabled());
    }

    void trayFollowsTheProvider()
    {
        auto rig = offlineRig();
        DesktopService desktop(parts());
        test::wait(desktop.init(rig->vpn.get()));
        QList<VpnStatus> seen{rig->vpn->status()};
        int notices = 0;
        connect(rig->vpn.get(), &VpnProvider::changed, this, [&] {
            ++notices;
            if (seen.last() != rig->vpn->status())
                seen << rig->vpn->status();
        });
        const int menusBefore = m_tray.menuSets;
        m_tray.menu[0].action(); // the first entry toggles
        QSignalSpy done(rig->vpn.get(), &VpnProvider::connectStepFinished);
        QVERIFY(done.wait(10000));
        QTRY_COMPARE(rig->vpn->status(), VpnStatus::error);
        // Notices that change nothing, as the traffic timer sends them every second.
        for (int i = 0; i < 3; ++i)
            Q_EMIT rig->vpn->changed();
        QVERIFY(seen.contains(VpnStatus::connecting));
        QCOMPARE(desktop.lastStatus(), VpnStatus::error);
        QCOMPARE(m_tray.icon, QStringLiteral("assets/icon/tray_icon_error.ico"));
        QCOMPARE(m_tray.toolTip, QStringLiteral("Kivo VPN — Error"));
        QCOMPARE(m_tray.menu[0].label, QStringLiteral("▶  Подключить VPN"));
        // The menu on every notice; the icon once per change of status.
        QCOMPARE(m_tray.menuSets - menusBefore, notices);
        QCOMPARE(m_tray.iconSets, int(seen.size()) - 1);
        QVERIFY(notices > m_tray.iconSets);
    }

    // The tray's first entry and the hot key toggle with the account's premium access.
    void toggleAsksForPremium_data()
    {
        QTest::addColumn<bool>("hotKey");
        QTest::addColumn<bool>("premium");
        QTest::newRow("tray, premium") << false << true;
        QTest::newRow("tray, free") << false << false;
        QTest::newRow("hot key, premium") << true << true;
    }

    void toggleAsksForPremium()
    {
        QFETCH(bool, hotKey);
        QFETCH(bool, premium);
        auto rig = offlineRig();
        PressableHotKey key;
        auto p = parts(&key);
        int asked = 0;
        p.hasPremiumAccess = [&] { return ++asked, premium; };
        DesktopService desktop(std::move(p));
        test::wait(desktop.init(rig->vpn.get()));
        QSignalSpy done(rig->vpn.get(), &VpnProvider::connectStepFinished);
        if (hotKey)
            Q_EMIT key.pressed();
        else
            m_tray.menu[0].action();
        QVERIFY(done.wait(10000));
        QCOMPARE(asked, 1);
        QCOMPARE(rig->vpn->hasPremium(), premium);
    }

    void failedTrayLeavesTheRestWorking()
    {
        auto rig = offlineRig();
        m_tray.failInit = true;
        DesktopService desktop(parts());
        test::wait(desktop.init(rig->vpn.get()));
        QVERIFY(!desktop.trayReady());
        QVERIFY(Log::lines().join('\n').contains(QStringLiteral("DesktopService: tray init failed: Exception: no notification area")));
        desktop.updateTrayMenu();
        QCOMPARE(m_tray.menuSets, 0);
        QVERIFY(m_window.preventClose);
    }

    void exitPath_data()
    {
        QTest::addColumn<QString>("state");   // when the exit entry is clicked
        QTest::addColumn<int>("holdUpMs");    // how long switching the proxy off takes; -1: for ever
        QTest::addColumn<int>("delayMs");     // how long each proxy write takes besides
        QTest::addColumn<bool>("killSwitch");
        QTest::addColumn<bool>("tornDown");   // the program's objects go once it exits
        QTest::newRow("disconnected: at once") << "disconnected" << 0 << 0 << false << false;
        // Longer than a fixed pause before the exit would be, well within the wait.
        QTest::newRow("connected: after the disconnect") << "connected" << 1000 << 0 << false << false;
        QTest::newRow("disconnect never ends: after the wait") << "connected" << -1 << 0 << false << false;
        QTest::newRow("disconnect never ends, then torn down: the engine service switches off")
            << "connected" << -1 << 0 << false << true;
        // The connect's proxy write under way lands first, then the disconnect's.
        QTest::newRow("connecting: the connect given up, then the disconnect") << "connecting" << 0 << 700 << false << false;
        QTest::newRow("connecting with the kill switch: the dead port") << "connecting" << 0 << 700 << true << false;
    }

    void exitPath()
    {
        QFETCH(QString, state);
        QFETCH(int, holdUpMs);
        QFETCH(int, delayMs);
        QFETCH(bool, killSwitch);
        QFETCH(bool, tornDown);
        const bool never = holdUpMs < 0;
        const QString problem = startStack();
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        test::DemoStack &stack = *m_stack;
        stack.desktop().setUserProxy();
        const QString userProxy = stack.desktop().snapshot();

        auto rig = std::make_unique<test::ProviderRig>();
        rig->store.values.insert(QStringLiteral("mz_username"), QStringLiteral("kivo_desktop_user"));
        if (killSwitch)
            rig->store.values.insert(QStringLiteral("kill_switch"), QStringLiteral("true"));
        rig->config = stack.config(stack.newDataDir());
        const QString journal = rig->config.resolvedDataDir() + QStringLiteral("/system-proxy-journal.json");
        rig->platform = stack.platform(rig->config);
        auto proxy = std::make_unique<StallingProxy>(std::move(rig->platform.proxy));
        StallingProxy *stalling = proxy.get();
        rig->platform.proxy = std::move(proxy);
        // Also when a check fails: the disconnect must not be left waiting on the proxy the rig ends.
        const auto letThrough = qScopeGuard([&rig] {
            if (!rig)
                return;
            auto *p = static_cast<StallingProxy *>(rig->platform.proxy.get());
            p->stalled = false;
            (void)QTest::qWaitFor([&] { return rig->vpn->status() != VpnStatus::disconnecting; }, 10000);
        });
        QVERIFY(rig->build(VpnProvider::Options::fromConfig(rig->config)));
        VpnProvider &vpn = *rig->vpn;
        QVERIFY(QTest::qWaitFor([&] { return vpn.currentLink().has_value(); }, 15000)); // the start-up sync
        QCOMPARE(vpn.killSwitch(), killSwitch);

        qint64 enginePid = 0;
        if (state == QLatin1String("connected")) {
            test::wait(vpn.toggle());
            QCOMPARE(vpn.status(), VpnStatus::connected);
            enginePid = vpn.windowsService().enginePid().value_or(0);
            QVERIFY(processAlive(enginePid));
            QCOMPARE(stack.desktopProxy().port, 10809);
        }

        auto p = parts();
        if (never)
            p.exitWait = std::chrono::milliseconds(300);
        DesktopService desktop(std::move(p));
        test::wait(desktop.init(&vpn));
        VpnStatus statusAtExit = VpnStatus::error;
        bool engineAtExit = true;
        QString proxyAtExit;
        qsizetype writesAtExit = -1;
        m_atExit = [&] {
            statusAtExit = vpn.status();
            engineAtExit = vpn.windowsService().enginePid().has_value();
            proxyAtExit = stack.desktop().snapshot();
            writesAtExit = stalling->calls.size();
        };
        stalling->delay = std::chrono::milliseconds(delayMs);
        if (state == QLatin1String("connecting")) {
            spawn(&vpn, [&vpn] { return vpn.toggle(); });
            // Until the connect's proxy write is under way: the engine runs, the proxy is
            // about to point at it.
            QVERIFY(QTest::qWaitFor([&] { return stalling->calls.contains(QStringLiteral("enable 127.0.0.1:10809")); }, 15000));
            QCOMPARE(vpn.status(), VpnStatus::connecting);
            enginePid = vpn.windowsService().enginePid().value_or(0);
            QVERIFY(processAlive(enginePid));
        }
        stalling->stalled = holdUpMs != 0;
        if (holdUpMs > 0)
            QTimer::singleShot(holdUpMs, &desktop, [stalling] { stalling->stalled = false; });

        m_tray.menu[6].action(); // the exit entry
        QTRY_VERIFY_WITH_TIMEOUT(m_exitCode != -1, 15000);
        QCOMPARE(m_exitCode, 0);

        if (never) {
            // It did not wait for ever.
            QCOMPARE(statusAtExit, VpnStatus::disconnecting);
            QVERIFY(Log::lines().contains(QStringLiteral("DesktopService: exiting before the disconnect finished")));
            if (tornDown) {
                // The program's objects go with the switch-off still held up: the engine
                // service has the last word, at once.
                rig.reset();
                QCOMPARE(stack.desktop().snapshot(), userProxy);
            } else {
                // The disconnect goes on and ends once let through.
                stalling->stalled = false;
                QTRY_COMPARE_WITH_TIMEOUT(vpn.status(), VpnStatus::disconnected, 10000);
            }
        } else {
            // Exit came after the disconnect: no engine, the user's own proxy settings, or
            // the dead port with the kill switch.
            QCOMPARE(statusAtExit, VpnStatus::disconnected);
            QVERIFY(!engineAtExit);
            if (killSwitch) {
                QVERIFY2(proxyAtExit.contains(QStringLiteral("org.gnome.system.proxy.http port = 1\n")), qPrintable(proxyAtExit));
                QVERIFY2(proxyAtExit.contains(QStringLiteral("httpProxy = http://127.0.0.1 1")), qPrintable(proxyAtExit));
            } else {
                QCOMPARE(proxyAtExit, userProxy);
            }
            // Nothing of the given-up connect writes afterwards.
            QTest::qWait(2 * delayMs + 200);
            QCOMPARE(stalling->calls.size(), writesAtExit);
            QCOMPARE(stack.desktop().snapshot(), proxyAtExit);
        }
        if (enginePid > 0)
            QTRY_VERIFY_WITH_TIMEOUT(!processAlive(enginePid), 5000);
        if (killSwitch) {
            // The next connect would start from the journal: the user's own settings.
            ProcessCommandRunner tools(QStringList{}, stack.desktop().environment());
            DesktopSystemProxy next(tools, journal);
            test::wait(next.disable());
        }
        QCOMPARE(stack.desktop().snapshot(), userProxy);
    }

    void emptyAddressesOpenNothing()
    {
        auto rig = offlineRig();
        QStringList opened;
        auto p = parts();
        p.urlLauncher = UrlLauncher([&](const QUrl &u) { opened << u.toString(); return true; });
        DesktopService desktop(std::move(p)); // no remote configuration: both addresses empty
        test::wait(desktop.init(rig->vpn.get()));
        m_tray.menu[2].action();
        m_tray.menu[3].action();
        QVERIFY(opened.isEmpty());
    }

    void hotKeyTogglesTheProvider()
    {
        test::Xvfb xvfb;
        const QString problem = xvfb.start();
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        auto hotKey = createGlobalHotKey();
        auto rig = offlineRig();
        DesktopService desktop(parts(hotKey.get()));
        test::wait(desktop.init(rig->vpn.get()));
        QVERIFY(hotKey->isRegistered());
        QSignalSpy done(rig->vpn.get(), &VpnProvider::connectStepFinished);
        QCOMPARE(xvfb.xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+v")}), 0);
        QVERIFY(done.wait(10000));
        QCOMPARE(rig->vpn->status(), VpnStatus::error);
        hotKey->unregisterAll();
    }
};

QTEST_GUILESS_MAIN(TestDesktopService)
#include "test_desktop_service.moc"

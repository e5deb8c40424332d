// The desktop integration through its tray and window interfaces, with a real provider
// (no panels, no engine: a connect attempt ends in the error state), and the real X11
// hot key typed with xdotool on a private X server.
#include "core/log.h"
#include "platform/global_hot_key.h"
#include "services/desktop_service.h"
#include "services/vpn_provider.h"
#include "support/provider_rig.h"
#include "support/wait.h"
#include "support/xvfb.h"

#include <QSignalSpy>
#include <QTest>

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

class FakeLaunch : public LaunchAtStartup {
public:
    QString name, path;
    bool enabled = false;
    void setup(const QString &n, const QString &p) override { name = n, path = p; }
    void enable() override { enabled = true; }
    void disable() override { enabled = false; }
    bool isEnabled() override { return enabled; }
};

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

    DesktopService::Parts parts(GlobalHotKey *hotKey = nullptr)
    {
        DesktopService::Parts p;
        p.tray = &m_tray;
        p.window = &m_window;
        p.launch = &m_launch;
        p.hotKey = hotKey;
        p.appPath = QStringLiteral("/opt/kivo/kivo_vpn");
        p.urlLauncher = UrlLauncher([](const QUrl &) { return true; });
        p.exit = [this](int code) { m_exitCode = code; };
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
        Log::clear();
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
        m_launch.enabled = false; // switched off last time: on again at every start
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

        desktop.setLaunchAtStartup(false);
        QVERIFY(!desktop.isLaunchAtStartupEnabled());
    }

    void trayFollowsTheProvider()
    {
        auto rig = offlineRig();
        DesktopService desktop(parts());
        test::wait(desktop.init(rig->vpn.get()));
        QList<VpnStatus> seen;
        connect(rig->vpn.get(), &VpnProvider::changed, this, [&] {
            if (seen.isEmpty() || seen.last() != rig->vpn->status())
                seen << rig->vpn->status();
        });
        const int menusBefore = m_tray.menuSets;
        m_tray.menu[0].action(); // the first entry toggles
        QSignalSpy done(rig->vpn.get(), &VpnProvider::connectStepFinished);
        QVERIFY(done.wait(10000));
        QTRY_COMPARE(rig->vpn->status(), VpnStatus::error);
        QVERIFY(seen.contains(VpnStatus::connecting));
        QCOMPARE(desktop.lastStatus(), VpnStatus::error);
        QCOMPARE(m_tray.icon, QStringLiteral("assets/icon/tray_icon_error.ico"));
        QCOMPARE(m_tray.toolTip, QStringLiteral("Kivo VPN — Error"));
        QCOMPARE(m_tray.menu[0].label, QStringLiteral("▶  Подключить VPN"));
        QVERIFY(m_tray.menuSets > menusBefore);
        // The icon is set only when the status changes; the menu on every notice.
        QVERIFY(m_tray.iconSets <= m_tray.menuSets - menusBefore);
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

    void exitWhileDisconnectedIsImmediate()
    {
        auto rig = offlineRig();
        DesktopService desktop(parts());
        test::wait(desktop.init(rig->vpn.get()));
        test::wait(desktop.exitApp());
        QCOMPARE(m_exitCode, 0);
        QCOMPARE(rig->vpn->status(), VpnStatus::disconnected);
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

// Settings, the guest's profile, automation and privacy, and the bypass list, on the
// services offline: each settings row's target, launch at start-up on a real XDG
// autostart entry across starts, log export, and every control reaching the provider.
#include "app/app_info.h"
#include "platform/linux/xdg_launch_at_startup.h"
#include "platform/memory_settings_store.h"
#include "screens/automation_privacy_screen.h"
#include "screens/bypass_domains_screen.h"
#include "screens/kivo_vpn_app.h"
#include "screens/profile_detail_screen.h"
#include "screens/screen_rig.h"
#include "screens/settings_screen.h"
#include "services/auth_service.h"
#include "services/desktop_service.h"
#include "services/log_service.h"
#include "services/vpn_provider.h"
#include "support/wait.h"
#include "theme/app_theme.h"
#include "core/log.h"
#include "widgets/app_shell.h"
#include "widgets/drop_down.h"
#include "widgets/frame_clock.h"
#include "widgets/list_row.h"
#include "widgets/elided_label.h"
#include "widgets/navigator.h"
#include "widgets/section_header.h"
#include "widgets/pill_button.h"
#include "widgets/snack_bar.h"
#include "widgets/switch.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace kivo;

using test::child;

// Takes the file manager's URLs in place of the desktop.
class FileOpenRecorder : public QObject {
    Q_OBJECT
public:
    // URLs in the order the file: handler received them.
    QList<QUrl> opened;
public Q_SLOTS:
    // QDesktopServices::setUrlHandler calls this slot by its name "open", so the name and the
    // (const QUrl &) signature must stay as they are.
    void open(const QUrl &url) { opened << url; }
};

// The operator's payment documents, as the configuration gives them.
const QString kPrivacy = QStringLiteral("https://docs.example.com/kivo/payment-privacy");
// Both addresses go into ScreenServices in open(). The rows table expects exactly these strings to
// reach the URL launcher.
const QString kTerms = QStringLiteral("https://docs.example.com/kivo/payment-terms");

// m_home serves as HOME, config and temp folder for the whole run. Each test either builds the rig
// it needs before calling open(), or open() builds a plain one. cleanup drops the root before the
// rig.
class TstSettingsScreens : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;
    std::unique_ptr<test::ScreenRig> m_rig;
    // Set by open(). cleanup resets it before the rig, because its pages use the rig's services.
    std::unique_ptr<KivoVpnApp> m_root;
    MemorySettingsStore m_desktopStore; // the app's store as the desktop service sees it, across starts
    QStringList m_opened;               // web addresses handed to the browser

    // Builds a DesktopService over the given launch-at-startup backend and the shared
    // m_desktopStore. The launcher records each address and reports success, so no browser starts.
    // The service holds only the pointer, so callers keep the backend alive alongside it.
    std::unique_ptr<DesktopService> desktop(LaunchAtStartup *launch)
    {
        DesktopService::Parts p;
        p.launch = launch;
        p.store = &m_desktopStore;
        p.appPath = QStringLiteral("/opt/kivo/kivo_vpn");
        p.urlLauncher = UrlLauncher([this](const QUrl &url) {
            m_opened << url.toString();
            return true;
        });
        return std::make_unique<DesktopService>(std::move(p));
    }

    // The root as a guest sees it (home first), with `page` pushed on top.
    template <typename P>
    P *open(DesktopService *desktopService = nullptr)
    {
        // Built lazily, so a test needing a particular rig (a language, a configuration, a skipped
        // sign-in) creates it before calling open().
        if (!m_rig)
            m_rig = std::make_unique<test::ScreenRig>();
        ScreenServices s = m_rig->services();
        // Null unless a test passes a service, so most pages run without a desktop service.
        s.desktop = desktopService;
        s.paymentPrivacyUrl = kPrivacy;
        s.paymentTermsUrl = kTerms;
        KivoVpnApp::Options o;
        // Session recording is irrelevant to these screens.
        o.recordSession = [] {};
        m_root = std::make_unique<KivoVpnApp>(s, true, o);
        m_root->resize(400, 800);
        KivoVpnApp::State state;
        // The chained assignment sets all four flags. A guest with no user gets the shell with
        // home first, per the root's page choice.
        state.configLoaded = state.langLoaded = state.authInitialized = state.guest = true;
        m_root->apply(state);
        m_root->show();
        // The page gets the root's services, so it sees the same provider, store and snack bar as
        // the rig and the root.
        auto *page = new P(m_root->services());
        m_root->shell()->navigator()->push(page);
        return page;
    }
    Navigator *nav() const { return m_root->shell()->navigator(); }
    // Opens the list and clicks entry `index`; the list closes.
    static void chooseDns(DropDown *dns, int index)
    {
        // A click opens the list. menu() is non-null only while it is open.
        QTest::mouseClick(dns, Qt::LeftButton);
        QVERIFY(dns->menu());
        const QList<QAbstractButton *> entries = dns->menu()->findChildren<QAbstractButton *>(QStringLiteral("dropDownEntry"));
        // There is one entry button for each item, so index addresses the same item in both.
        QCOMPARE(entries.size(), dns->count());
        QTest::mouseClick(entries.at(index), Qt::LeftButton);
        QVERIFY(!dns->menu());
    }
    // The text of the snack bar currently shown, or an empty string when none is shown.
    QString notice() const { return m_root->shell()->snackBars()->currentText(); }
    // Assumes the rig's settings store is a MemorySettingsStore. Its values map and failWrites
    // flag are used directly below.
    MemorySettingsStore &store() { return static_cast<MemorySettingsStore &>(m_rig->tree().settingsStore()); }

private Q_SLOTS:
    // The environment is set before any test, so the XDG autostart entry, log exports and
    // QDir::tempPath all fall inside the temporary folder. TMPDIR only names the folder, so it is
    // created here. Console logging is silenced.
    void initTestCase()
    {
        FrameClock::instance().setAnimationsEnabled(false);
        Log::setConsoleEnabled(false);
        QVERIFY(m_home.isValid());
        qputenv("HOME", m_home.path().toLocal8Bit());
        qputenv("XDG_CONFIG_HOME", m_home.filePath(QStringLiteral("config")).toLocal8Bit());
        qputenv("TMPDIR", m_home.filePath(QStringLiteral("tmp")).toLocal8Bit());
        QVERIFY(QDir().mkpath(m_home.filePath(QStringLiteral("tmp"))));
    }

    // Clearing the log keeps lines from one test out of the next, which matters for the "Could not
    // launch" check in rows().
    void cleanup()
    {
        m_root.reset();
        m_rig.reset();
        m_opened.clear();
        Log::clear();
    }

    // An empty page means the settings screen stays on top. An empty url means nothing reaches the
    // launcher.
    void rows_data()
    {
        QTest::addColumn<QString>("row");
        QTest::addColumn<QString>("page");   // pushed on top, or empty
        QTest::addColumn<QString>("url");    // handed to the browser, or empty
        QTest::newRow("account") << "rowProfile" << "profileDetailScreen" << "";
        QTest::newRow("devices") << "rowDevices" << "devicesScreen" << "";
        QTest::newRow("support chat") << "rowSupportChat" << "chatScreen" << "";
        QTest::newRow("bypass") << "rowBypass" << "bypassDomainsScreen" << "";
        QTest::newRow("automation") << "rowAutomation" << "automationPrivacyScreen" << "";
        QTest::newRow("terms") << "rowTerms" << "tosScreen" << "";
        QTest::newRow("payment privacy") << "rowPaymentPrivacy" << "" << kPrivacy;
        QTest::newRow("payment terms") << "rowPaymentTerms" << "" << kTerms;
        // No address in the remote configuration: nothing opens, nothing is logged.
        QTest::newRow("website, no address") << "rowWebsite" << "" << "";
        QTest::newRow("telegram, no address") << "rowTelegram" << "" << "";
        QTest::newRow("hot keys: no action") << "rowHotkeys" << "" << "";
    }

    void rows()
    {
        QFETCH(QString, row);
        QFETCH(QString, page);
        QFETCH(QString, url);
        // Cleared so a launch-at-startup choice from an earlier test cannot change this one.
        m_desktopStore.values.clear();
        // A real XDG backend under the temporary config folder, so the start-up row has a working
        // service behind it.
        auto launch = std::make_unique<XdgLaunchAtStartup>();
        auto service = desktop(launch.get());
        auto *settings = open<SettingsScreen>(service.get());
        QTest::mouseClick(child<ListRow>(settings, row), Qt::LeftButton);
        // When no page is expected, the settings screen must still be current.
        QCOMPARE(nav()->current()->objectName(), page.isEmpty() ? QStringLiteral("settingsScreen") : page);
        QCOMPARE(m_opened, url.isEmpty() ? QStringList() : QStringList{url});
        // Rows with no configured address must fail quietly. No launch failure may be logged.
        QCOMPARE(Log::lines().filter(QStringLiteral("Could not launch")), QStringList());
        // Popping returns to the very same settings widget, not a rebuilt one.
        if (!page.isEmpty()) {
            nav()->pop();
            QCOMPARE(nav()->current(), settings);
        }
    }

    void texts_data()
    {
        QTest::addColumn<QString>("lang");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("header");
        QTest::addColumn<QString>("exportRow");
        QTest::addColumn<QString>("signOut");
        QTest::newRow("ru") << "ru" << "Настройки" << "ПРОФИЛЬ" << "Экспорт логов (для отладки)" << "Выйти из аккаунта";
        QTest::newRow("en") << "en" << "Settings" << "PROFILE" << "Export Logs" << "Sign Out";
    }

    // A language change redraws the open page; the version line reads "Version " in both.
    void texts()
    {
        QFETCH(QString, lang);
        QFETCH(QString, title);
        QFETCH(QString, header);
        QFETCH(QString, exportRow);
        QFETCH(QString, signOut);
        // The rig starts in the other language, so the setLanguage(lang) call below is a real
        // change. This proves the already-open page redraws its texts.
        m_rig = std::make_unique<test::ScreenRig>();
        m_rig->setLanguage(lang == QLatin1String("ru") ? QStringLiteral("en") : QStringLiteral("ru"));
        auto *settings = open<SettingsScreen>();
        m_rig->setLanguage(lang);
        QCOMPARE(settings->title(), title);
        QCOMPARE(child<SectionHeader>(settings, QStringLiteral("profileSectionHeader"))->text(), header);
        QCOMPARE(child<ListRow>(settings, QStringLiteral("rowExportLogs"))->title(), exportRow);
        QCOMPARE(child<PillButton>(settings, QStringLiteral("signOutButton"))->text(), signOut);
        // The version label and the hot-key value are the same in both languages.
        QCOMPARE(child<QLabel>(settings, QStringLiteral("versionLabel"))->text(), QStringLiteral("Version 4.0.0"));
        QCOMPARE(child<ElidedLabel>(child<ListRow>(settings, QStringLiteral("rowHotkeys")), QStringLiteral("rowValue"))->text(),
                 QStringLiteral("Ctrl+Alt+V"));
        // A guest is no administrator.
        QVERIFY(child<QWidget>(settings, QStringLiteral("adminSection"))->isHidden());
    }

    // On at the first start; switched off in the settings it stays off at the next
    // start, and on again once the user switches it on.
    void launchAtStartupAcrossStarts()
    {
        // Three services, each with its own backend, share m_desktopStore, imitating three starts
        // of the program. The first init, with an empty store, creates the autostart entry and
        // stores "true".
        m_desktopStore.values.clear();
        auto firstLaunch = std::make_unique<XdgLaunchAtStartup>();
        auto first = desktop(firstLaunch.get());
        test::wait(first->init(nullptr));
        QVERIFY(QFile::exists(firstLaunch->entryPath()));
        QVERIFY(firstLaunch->isEnabled());
        QCOMPARE(m_desktopStore.values.value(DesktopService::kLaunchAtStartupKey), QStringLiteral("true"));

        auto *settings = open<SettingsScreen>(first.get());
        auto *row = child<ListRow>(settings, QStringLiteral("rowLaunchAtStartup"));
        QVERIFY(row->trailingSwitch()->isChecked());
        // The switch reaches the backend and the store, asynchronously, hence QTRY.
        QTest::mouseClick(row->trailingSwitch(), Qt::LeftButton);
        QTRY_VERIFY(!row->trailingSwitch()->isChecked());
        QVERIFY(!firstLaunch->isEnabled());
        QCOMPARE(m_desktopStore.values.value(DesktopService::kLaunchAtStartupKey), QStringLiteral("false"));
        // The root goes before the next start, so no page keeps using the old service.
        m_root.reset();

        // The next start keeps the user's choice.
        auto secondLaunch = std::make_unique<XdgLaunchAtStartup>();
        auto second = desktop(secondLaunch.get());
        // The stored "false" wins over the first-start default, so no entry is enabled.
        test::wait(second->init(nullptr));
        QVERIFY(!secondLaunch->isEnabled());
        settings = open<SettingsScreen>(second.get());
        row = child<ListRow>(settings, QStringLiteral("rowLaunchAtStartup"));
        QVERIFY(!row->trailingSwitch()->isChecked());
        QTest::mouseClick(row->trailingSwitch(), Qt::LeftButton);
        QTRY_VERIFY(row->trailingSwitch()->isChecked());
        QVERIFY(secondLaunch->isEnabled());
        m_root.reset();

        // A third start confirms that switching on during the second start was stored.
        auto thirdLaunch = std::make_unique<XdgLaunchAtStartup>();
        auto third = desktop(thirdLaunch.get());
        test::wait(third->init(nullptr));
        QVERIFY(thirdLaunch->isEnabled());
    }

    // The line shows the version the program gives itself at start.
    void versionLine()
    {
        // Sets the program's identity, including the version the label reads.
        setApplicationIdentity();
        auto *settings = open<SettingsScreen>();
        QCOMPARE(child<QLabel>(settings, QStringLiteral("versionLabel"))->text(), QStringLiteral("Version 4.0.0"));
    }

    // Rows without an action of their own show no highlight on press and take no click;
    // the start-up row reacts through its switch alone.
    void rowsWithoutAction_data()
    {
        QTest::addColumn<QString>("row");
        QTest::addColumn<bool>("tappable");
        QTest::newRow("hot keys") << "rowHotkeys" << false;
        QTest::newRow("launch at startup") << "rowLaunchAtStartup" << false;
        QTest::newRow("account (has an action)") << "rowProfile" << true;
    }
    void rowsWithoutAction()
    {
        QFETCH(QString, row);
        QFETCH(bool, tappable);
        auto *settings = open<SettingsScreen>();
        auto *r = child<ListRow>(settings, row);
        QSignalSpy clicked(r, &ListRow::clicked);
        // Above the icon, inside the row's margin: only the press highlight paints there.
        const QPoint probe(30, 3);
        const QColor idle = r->grab().toImage().pixelColor(probe);
        QTest::mousePress(r, Qt::LeftButton, {}, r->rect().center());
        const QColor pressed = r->grab().toImage().pixelColor(probe);
        QTest::mouseRelease(r, Qt::LeftButton, {}, r->rect().center());
        // Tappable rows must change colour, emit clicked exactly once and accept focus; the others
        // must do none of these.
        QCOMPARE(pressed != idle, tappable);
        QCOMPARE(clicked.count(), tappable ? 1 : 0);
        QCOMPARE(r->focusPolicy() != Qt::NoFocus, tappable);
        // Without a desktop service the start-up switch is off, and pressing the row's body must
        // leave it off.
        if (Switch *sw = r->trailingSwitch())
            QCOMPARE(sw->isChecked(), false);
    }

    // Small, bold, widely spaced, in the muted grey, on both pages.
    void sectionHeadings_data()
    {
        QTest::addColumn<bool>("automation");
        QTest::newRow("settings") << false;
        QTest::newRow("automation and privacy") << true;
    }
    void sectionHeadings()
    {
        QFETCH(bool, automation);
        // Cast to the common base so the conditional has one type.
        QWidget *page = automation ? static_cast<QWidget *>(open<AutomationPrivacyScreen>())
                                   : static_cast<QWidget *>(open<SettingsScreen>());
        const QList<SectionHeader *> headers = page->findChildren<SectionHeader *>();
        // At least four headings per page, each checked for bold weight, letter spacing, a pixel
        // size of 12 or less, and the muted palette colour.
        QVERIFY(headers.size() >= 4);
        for (SectionHeader *h : headers) {
            QVERIFY2(h->font().weight() >= QFont::Bold, qPrintable(h->text()));
            QVERIFY2(h->font().letterSpacing() > 0, qPrintable(h->text()));
            QVERIFY2(h->font().pixelSize() <= 12, qPrintable(h->text()));
            QCOMPARE(h->color(), QColor::fromRgb(Palette::secondaryText));
        }
    }

    void automationTitleIsCentred()
    {
        auto *page = open<AutomationPrivacyScreen>();
        // Lets the layout settle before positions are measured.
        QCoreApplication::processEvents();
        auto *title = child<QLabel>(page, QStringLiteral("pageTitle"));
        auto *bar = child<QWidget>(page, QStringLiteral("appBar"));
        QVERIFY(page->isBackVisible());
        // The centre of the title's contents is mapped into the bar's coordinates. It must lie
        // within 1 px of the bar's middle, even with the back button shown.
        const int textCentre = title->mapTo(bar, title->contentsRect().center()).x();
        QVERIFY2(qAbs(textCentre - bar->width() / 2) <= 1, qPrintable(QString::number(textCentre)));
        QVERIFY(title->alignment() & Qt::AlignHCenter);
    }

    void logExportWritesTheFileAndTellsWhere()
    {
        FileOpenRecorder recorder;
        // Routes file: URLs to the recorder, so the folder opened after the export is caught
        // instead of reaching the desktop.
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &recorder, "open");
        Log::line(QStringLiteral("SettingsTest: a line to export"));
        // Taken before the click. The exported file must hold exactly these lines joined by
        // newlines.
        const QStringList lines = Log::lines();
        auto *settings = open<SettingsScreen>();
        QTest::mouseClick(child<ListRow>(settings, QStringLiteral("rowExportLogs")), Qt::LeftButton);
        // Unset right after the click, because the recorder is local to this test.
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        // Computed from QDir::tempPath, which TMPDIR points into m_home/tmp.
        const QString path = LogService::exportPath(QDir::tempPath());
        QVERIFY(path.startsWith(m_home.filePath(QStringLiteral("tmp"))));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), lines.join(QLatin1Char('\n')).toUtf8());
        // The folder holding the file is opened, not the file itself.
        QCOMPARE(recorder.opened, QList<QUrl>{QUrl::fromLocalFile(QFileInfo(path).absolutePath())});
        // The notice ends with the full path. The export leaves the settings screen on top.
        QCOMPARE(notice(), QStringLiteral("Логи сохранены: ") + path);
        QCOMPARE(nav()->current(), settings);
    }

    void guestProfile()
    {
        m_rig = std::make_unique<test::ScreenRig>();
        // Skipping sign-in makes the rig a guest before the profile page is built.
        m_rig->tree().authService().skip();
        auto *profile = open<ProfileDetailScreen>();
        QCOMPARE(profile->title(), QStringLiteral("Мой аккаунт"));
        QCOMPARE(child<QLabel>(profile, QStringLiteral("profileName"))->text(), QStringLiteral("Гость"));
        QVERIFY(child<QWidget>(profile, QStringLiteral("guestCard"))->isVisible());
        QVERIFY(!child<QWidget>(profile, QStringLiteral("signedInLayout"))->isVisible());
        m_rig->setLanguage(QStringLiteral("en"));
        QCOMPARE(child<QLabel>(profile, QStringLiteral("profileName"))->text(), QStringLiteral("Guest"));
        auto *logIn = child<PillButton>(profile, QStringLiteral("guestLogInButton"));
        QCOMPARE(logIn->text(), QStringLiteral("LOG IN TO ACCOUNT"));
        // Logging in from the guest card pops the pages, leaving depth 1. The account leaves guest
        // mode asynchronously, hence QTRY.
        QTest::mouseClick(logIn, Qt::LeftButton);
        QCOMPARE(nav()->depth(), 1);
        QTRY_VERIFY(!m_rig->tree().authService().isGuest());
    }

    void automationSwitches_data()
    {
        QTest::addColumn<QString>("control");
        QTest::addColumn<QString>("key");
        // Each row pairs a switch's object name with the provider key it must write.
        QTest::newRow("kill switch") << "killSwitch" << VpnProvider::kKillSwitchKey;
        QTest::newRow("auto-connect") << "autoConnectSwitch" << VpnProvider::kAutoConnectKey;
        QTest::newRow("Wi-Fi protection") << "wifiSwitch" << VpnProvider::kWifiProtectionKey;
        QTest::newRow("dark theme") << "darkThemeSwitch" << VpnProvider::kDarkModeKey;
    }

    // A switch shows the provider's value, and turning it changes that setting alone.
    void automationSwitches()
    {
        QFETCH(QString, control);
        QFETCH(QString, key);
        m_rig = std::make_unique<test::ScreenRig>();
        VpnProvider &vpn = m_rig->tree().vpnProvider();
        // Maps the key to the provider's getter. Any key other than the first three reads dark
        // mode.
        const auto value = [&] {
            if (key == QLatin1String(VpnProvider::kKillSwitchKey))
                return vpn.killSwitch();
            if (key == QLatin1String(VpnProvider::kAutoConnectKey))
                return vpn.autoConnect();
            if (key == QLatin1String(VpnProvider::kWifiProtectionKey))
                return vpn.wifiProtection();
            return vpn.isDarkMode();
        };
        auto *page = open<AutomationPrivacyScreen>();
        auto *sw = child<Switch>(page, control);
        const bool before = value();
        QCOMPARE(sw->isChecked(), before);
        // Snapshot of the whole store. After the click it must differ only in this key, set to
        // "true" or "false".
        const QMap<QString, QString> stored = store().values;
        QMap<QString, bool> others;
        // Records the other three switches, which must not change.
        for (const char *name : {"killSwitch", "autoConnectSwitch", "wifiSwitch", "darkThemeSwitch"}) {
            if (control != QLatin1String(name))
                others.insert(QLatin1String(name), child<Switch>(page, QLatin1String(name))->isChecked());
        }
        QTest::mouseClick(sw, Qt::LeftButton);
        QTRY_COMPARE(value(), !before);
        QCOMPARE(sw->isChecked(), !before);
        QMap<QString, QString> expected = stored;
        expected.insert(key, !before ? QStringLiteral("true") : QStringLiteral("false"));
        QCOMPARE(store().values, expected);
        for (auto it = others.cbegin(); it != others.cend(); ++it)
            QCOMPARE(child<Switch>(page, it.key())->isChecked(), it.value());
        // Opened again, the page shows the stored value.
        nav()->pop();
        // A freshly built page proves the switch reads the provider's stored value rather than
        // keeping widget state.
        auto *again = new AutomationPrivacyScreen(m_root->services());
        nav()->push(again);
        QCOMPARE(child<Switch>(again, control)->isChecked(), !before);
    }

    // The list's entries carry the configured resolvers' addresses (the public ones by
    // default); the box shows the provider's choice, and choosing an entry stores its address.
    void dnsChoice_data()
    {
        // Exactly three addresses, or none. An empty list leaves AppConfig's defaults.
        QTest::addColumn<QStringList>("configured"); // Cloudflare, Google, Quad9; empty: the defaults
        QTest::addColumn<QStringList>("addresses");
        QTest::newRow("public resolvers") << QStringList() << QStringList{"1.1.1.1", "8.8.8.8", "9.9.9.9"};
        QTest::newRow("configured resolvers") << QStringList{"10.53.0.1", "10.53.0.2", "10.53.0.3"}
                                              << QStringList{"10.53.0.1", "10.53.0.2", "10.53.0.3"};
    }
    void dnsChoice()
    {
        QFETCH(QStringList, configured);
        QFETCH(QStringList, addresses);
        AppConfig config;
        if (!configured.isEmpty()) {
            config.resolverCloudflare = configured.at(0);
            config.resolverGoogle = configured.at(1);
            config.resolverQuad9 = configured.at(2);
        }
        m_rig = std::make_unique<test::ScreenRig>(config);
        VpnProvider &vpn = m_rig->tree().vpnProvider();
        auto *page = open<AutomationPrivacyScreen>();
        auto *dns = child<DropDown>(page, QStringLiteral("dnsChoice"));
        // With nothing chosen, the provider uses the first entry's address and the box shows the
        // first entry's name.
        QCOMPARE(vpn.dnsServer(), addresses.at(0));
        QCOMPARE(dns->currentText(), QStringLiteral("Cloudflare"));
        QCOMPARE(dns->count(), 3);
        // Index 1 is the second entry. Its address must reach the provider and the store under
        // kDnsServerKey.
        chooseDns(dns, 1);
        QTRY_COMPARE(vpn.dnsServer(), addresses.at(1));
        QCOMPARE(dns->currentText(), QStringLiteral("Google"));
        QCOMPARE(store().values.value(VpnProvider::kDnsServerKey), addresses.at(1));
        chooseDns(dns, 2);
        QTRY_COMPARE(store().values.value(VpnProvider::kDnsServerKey), addresses.at(2));
        QCOMPARE(dns->currentText(), QStringLiteral("Quad9"));
        // The bypass row leads to the list, and back shows this page unchanged.
        QTest::mouseClick(child<QWidget>(page, QStringLiteral("rowBypass")), Qt::LeftButton);
        // The bypass row pushes the list. Popping shows the same page with the last choice kept.
        QCOMPARE(nav()->current()->objectName(), QStringLiteral("bypassDomainsScreen"));
        nav()->pop();
        QCOMPARE(nav()->current(), page);
        QCOMPARE(dns->currentText(), QStringLiteral("Quad9"));
    }

    // In English, these two labels stay in Russian while the others are translated.
    void automationTexts()
    {
        m_rig = std::make_unique<test::ScreenRig>();
        m_rig->setLanguage(QStringLiteral("en"));
        auto *page = open<AutomationPrivacyScreen>();
        QCOMPARE(page->title(), QStringLiteral("Automation & Privacy"));
        QStringList texts;
        for (QLabel *l : page->findChildren<QLabel *>())
            texts << l->text();
        QVERIFY(texts.contains(QStringLiteral("Website Bypass")));
        QVERIFY(texts.contains(QStringLiteral("Specify domains that should bypass VPN.")));
        QVERIFY(texts.contains(QStringLiteral("Kill Switch")));
        QVERIFY(texts.contains(QStringLiteral("Кастомный DNS")));
        QVERIFY(texts.contains(QStringLiteral("Темная тема")));
    }

    void bypassList()
    {
        m_rig = std::make_unique<test::ScreenRig>();
        VpnProvider &vpn = m_rig->tree().vpnProvider();
        auto *page = open<BypassDomainsScreen>();
        auto *input = child<QLineEdit>(page, QStringLiteral("domainInput"));
        auto *add = child<PillButton>(page, QStringLiteral("addDomainButton"));
        // In this test the notice is expected both for a new domain and for one already listed.
        const QString added = QStringLiteral("Сайт добавлен в список исключений. Переподключитесь, чтобы применить изменения.");
        QVERIFY(child<QLabel>(page, QStringLiteral("emptyList"))->isVisible());
        QCOMPARE(child<QLabel>(page, QStringLiteral("emptyList"))->text(), QStringLiteral("Список пуст"));

        // Blank: nothing at all, the field keeps its blanks.
        input->setText(QStringLiteral("   "));
        QTest::mouseClick(add, Qt::LeftButton);
        QCOMPARE(input->text(), QStringLiteral("   "));
        QVERIFY(notice().isEmpty());
        QVERIFY(vpn.bypassDomains().isEmpty());

        input->setText(QStringLiteral("  HTTPS://Www.Example.COM/some/path "));
        QTest::mouseClick(add, Qt::LeftButton);
        QTRY_COMPARE(vpn.bypassDomains(), QStringList{QStringLiteral("www.example.com")});
        QVERIFY(input->text().isEmpty());
        QCOMPARE(notice(), added);
        input->setText(QStringLiteral("youtube.com"));
        // Return in the field adds just as the button does.
        QTest::keyClick(input, Qt::Key_Return);
        QTRY_COMPARE(vpn.bypassDomains().size(), 2);
        // Already listed: the notice all the same, the list unchanged.
        m_root->shell()->snackBars()->clear();
        input->setText(QStringLiteral("youtube.com"));
        QTest::mouseClick(add, Qt::LeftButton);
        QTRY_COMPARE(notice(), added);
        QCOMPARE(vpn.bypassDomains(), (QStringList{QStringLiteral("www.example.com"), QStringLiteral("youtube.com")}));
        // Two entries in one: refused, the text stays to be mended and the list is unchanged.
        m_root->shell()->snackBars()->clear();
        // A comma makes the text two entries. It is refused with a format notice and kept in the
        // field for editing.
        input->setText(QStringLiteral("a.com, b.com"));
        QTest::mouseClick(add, Qt::LeftButton);
        QTRY_COMPARE(notice(), QStringLiteral("Введите один домен, без пробелов, «,» и «;»."));
        QCOMPARE(input->text(), QStringLiteral("a.com, b.com"));
        QCOMPARE(vpn.bypassDomains().size(), 2);
        QVERIFY(!child<QWidget>(page, QStringLiteral("emptyList"))->isVisible());

        const auto cards = [&] {
            QList<QWidget *> out;
            for (QWidget *w : page->findChildren<QWidget *>(QStringLiteral("domainCard")))
                out << w;
            return out;
        };
        QCOMPARE(cards().size(), 2);
        QWidget *youtube = nullptr;
        QWidget *example = nullptr;
        for (QWidget *c : cards())
            (c->property("domain").toString() == QLatin1String("youtube.com") ? youtube : example) = c;
        QVERIFY(youtube && example);
        QTest::mouseClick(child<PillButton>(example, QStringLiteral("removeDomainButton")), Qt::LeftButton);
        QTRY_COMPARE(vpn.bypassDomains(), QStringList{QStringLiteral("youtube.com")});
        // The other card stays the same widget.
        QCOMPARE(cards(), QList<QWidget *>{youtube});
        // The store's value for the list still holds the remaining domain.
        QCOMPARE(store().values.value(VpnProvider::kBypassDomainsKey).contains(QStringLiteral("youtube.com")), true);
        QTest::mouseClick(child<PillButton>(youtube, QStringLiteral("removeDomainButton")), Qt::LeftButton);
        QTRY_VERIFY(vpn.bypassDomains().isEmpty());
        QVERIFY(child<QLabel>(page, QStringLiteral("emptyList"))->isVisible());
        // With the list empty, a language change also updates the empty-list text and the page
        // title.
        m_rig->setLanguage(QStringLiteral("en"));
        QCOMPARE(child<QLabel>(page, QStringLiteral("emptyList"))->text(), QStringLiteral("List is empty"));
        QCOMPARE(page->title(), QStringLiteral("Website Bypass"));
    }

    // A store that cannot be written: a plain error notice, not the format refusal; the
    // list shows what the provider holds, and a later addition works once the store does.
    void bypassStoreFails_data()
    {
        QTest::addColumn<QString>("lang");
        QTest::addColumn<QString>("error");
        QTest::newRow("ru") << "ru" << "Не удалось сохранить список исключений.";
        // The error notice follows the rig's language, unlike the success notice checked later.
        QTest::newRow("en") << "en" << "Unable to save the bypass list.";
    }
    void bypassStoreFails()
    {
        QFETCH(QString, lang);
        QFETCH(QString, error);
        m_rig = std::make_unique<test::ScreenRig>();
        m_rig->setLanguage(lang);
        VpnProvider &vpn = m_rig->tree().vpnProvider();
        auto *page = open<BypassDomainsScreen>();
        auto *input = child<QLineEdit>(page, QStringLiteral("domainInput"));
        auto *add = child<PillButton>(page, QStringLiteral("addDomainButton"));
        const auto listed = [&] {
            QStringList out;
            for (QWidget *w : page->findChildren<QWidget *>(QStringLiteral("domainCard")))
                out << w->property("domain").toString();
            return out;
        };
        // The store refuses writes from here on, so the addition must fail as a whole.
        store().failWrites = true;
        input->setText(QStringLiteral("example.org"));
        QTest::mouseClick(add, Qt::LeftButton);
        QTRY_COMPARE(notice(), error);
        // What the store did not keep is not listed, and the typed text stays.
        QVERIFY(vpn.bypassDomains().isEmpty());
        QVERIFY(listed().isEmpty());
        // Nothing was written, so the key does not exist at all.
        QVERIFY(!store().values.contains(VpnProvider::kBypassDomainsKey));
        QCOMPARE(input->text(), QStringLiteral("example.org"));

        store().failWrites = false;
        m_root->shell()->snackBars()->clear();
        // Return retries the text left in the field, now with the store accepting writes.
        QTest::keyClick(input, Qt::Key_Return);
        // The success notice is expected in Russian in both rows of the table.
        QTRY_COMPARE(notice(), QStringLiteral("Сайт добавлен в список исключений. Переподключитесь, чтобы применить изменения."));
        // A one-domain list is stored as that domain alone.
        QCOMPARE(store().values.value(VpnProvider::kBypassDomainsKey), QStringLiteral("example.org"));
        QCOMPARE(listed(), vpn.bypassDomains());
        QVERIFY(input->text().isEmpty());

        // A removal the store refuses leaves the entry listed.
        store().failWrites = true;
        m_root->shell()->snackBars()->clear();
        // There is only one card, so the first remove button belongs to it.
        auto *remove = page->findChild<PillButton *>(QStringLiteral("removeDomainButton"));
        QVERIFY(remove);
        QTest::mouseClick(remove, Qt::LeftButton);
        // The refused removal leaves the provider and the cards unchanged.
        QTRY_COMPARE(vpn.bypassDomains(), QStringList{QStringLiteral("example.org")});
        QCOMPARE(listed(), QStringList{QStringLiteral("example.org")});
    }
};

QTEST_MAIN(TstSettingsScreens)
#include "tst_settings_screens.moc"

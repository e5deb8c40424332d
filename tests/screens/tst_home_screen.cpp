// The home screen: its words and colours per connection state in both languages, what it
// shows to whom, how often it asks for the daily bonus, the delayed promotion, the server
// picker's rows, and the payment dialog against the functions peer.
#include "core/log.h"
#include "panel/panel_peer.h"
#include "platform/memory_settings_store.h"
#include "peers/functions_peer.h"
#include "screens/connection_error_notice.h"
#include "screens/fire_button.h"
#include "screens/home_screen.h"
#include "screens/payment_dialog.h"
#include "screens/promotion_sheet.h"
#include "screens/screen_rig.h"
#include "screens/server_card.h"
#include "screens/server_picker_sheet.h"
#include "services/app_dio.h"
#include "services/auth_service.h"
#include "services/bonus_service.h"
#include "services/marzban_service.h"
#include "services/payment_service.h"
#include "services/vpn_provider.h"
#include "services/vpn_windows_service.h"
#include "support/null_platform.h"
#include "support/wait.h"
#include "theme/app_theme.h"
#include "widgets/app_shell.h"
#include "widgets/card.h"
#include "widgets/elided_label.h"
#include "widgets/frame_clock.h"
#include "widgets/material_icon.h"
#include "widgets/navigator.h"
#include "widgets/overlay.h"
#include "widgets/pill_button.h"
#include "widgets/pull_to_refresh.h"
#include "widgets/scroll_view.h"
#include "widgets/snack_bar.h"
#include "widgets/spinner.h"

#include <QDesktopServices>
#include <QLabel>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QTest>

using namespace kivo;
using namespace std::chrono_literals;

// Lets VpnStatus travel through the QVariant-based test-data columns: statusTable_data adds a
// VpnStatus column and statusTable reads it with QFETCH, which needs the type registered this way.
Q_DECLARE_METATYPE(VpnStatus)

namespace {

// The one ID token in play: FixedTokens hands it out on every request, and initTestCase tells the
// functions peer to accept it, so every call made through m_dio carries a token the peer knows.
const QString kToken = QStringLiteral("home-payment-token-0123456789");

// Token provider that needs no sign-in: each request, whatever the bool argument, finishes at once
// with kToken.
class FixedTokens : public IdTokenProvider {
public:
    // The coroutine completes on its first resumption, so callers awaiting a token never wait on
    // the network.
    QCoro::Task<std::optional<QString>> getSafeIdTokenForService(bool) override { co_return std::optional<QString>(kToken); }
};

// Takes the addresses the app hands to the desktop, instead of a browser.
class Browser : public QObject {
    Q_OBJECT
public:
    // Every address handed to open, in order of arrival; init empties it before each test, so each
    // test counts only the pages it opened itself.
    QList<QUrl> opened;
    // Must be Q_INVOKABLE: initTestCase registers this object with QDesktopServices::setUrlHandler
    // under the method name "open", and Qt reaches it by that name through the meta-object system.
    Q_INVOKABLE void open(const QUrl &url) { opened << url; }
};

// One home screen in a window of its own, on `services`.
struct Window {
    // Applies the theme to the shell before the screen is built and pushed, then sizes the window
    // to 400 x 800 and shows it. Showing does not wait for exposure; tests that need a painted
    // window call qWaitForWindowExposed themselves.
    explicit Window(const ScreenServices &services, bool dark = true)
    {
        AppTheme::apply(&shell, AppTheme::theme(dark));
        home = new HomeScreen(services);
        shell.navigator()->push(home);
        shell.resize(400, 800);
        shell.show();
    }
    // Searches all of the shell's descendants by object name and type; a null result is how tests
    // check that a sheet or dialog has closed.
    template <typename T>
    T *find(const QString &name) const { return shell.findChild<T *>(name); }
    // The text the shell's snack-bar queue is showing now; tests compare it with an empty string
    // to mean no notice.
    QString notice() const { return shell.snackBars()->currentText(); }
    // The topmost overlay, or null when none is open, as pickerOpensOnlyWithServers checks after a
    // tap that should open nothing.
    Overlay *top() const { return shell.overlays()->top(); }

    // Declared before home, so the shell exists before the constructor body creates the screen and
    // pushes it onto the shell's navigator.
    AppShell shell;
    HomeScreen *home;
};

// Coloured labels are checked through the WindowText role of their palette, compared against
// Palette constants or theme colours.
QColor textColor(const QWidget *w)
{
    return w->palette().color(QPalette::WindowText);
}

} // namespace

class TestHomeScreen : public QObject {
    Q_OBJECT
    test::ScreenRig m_rig;
    test::FunctionsPeer m_peer;
    FixedTokens m_tokens;
    std::unique_ptr<AppDio> m_dio;
    std::unique_ptr<PaymentService> m_payment;
    Browser m_browser;
    // The panel a paid user is synchronised on.
    test::PanelPeer m_panel;
    MemorySettingsStore m_panelStore;
    AppConfig m_panelConfig;
    std::unique_ptr<MarzbanService> m_marzban;
    // The user named under mz_username in m_panelStore; paymentFlow reads this user back from the
    // panel peer to confirm the premium sync.
    const QString kPanelUser = QStringLiteral("uhomepay1");

    // The panel service on the panel peer, for the user that `store` names.
    std::unique_ptr<MarzbanService> panelService(SettingsStore &store)
    {
        auto marzban = std::make_unique<MarzbanService>(m_panelConfig, &store, m_dio.get());
        MarzbanServerConfig panel;
        panel.name = QStringLiteral("Panel A");
        panel.url = m_panel.baseUrl();
        marzban->updateServers({panel});
        return marzban;
    }

    // The rig's services with two swaps: the panel service becomes m_marzban and the payment
    // service becomes m_payment. Everything else comes from the rig, and the trailing nullptr and
    // {} fill the remaining fields.
    ScreenServices paymentServices()
    {
        ScreenServices s = m_rig.services();
        return ScreenServices{s.lang, s.auth, *m_marzban, s.remoteConfig, s.bonus, s.chat, s.devices, s.vpn,
                              s.update, *m_payment, nullptr, {}};
    }
    // Opens the dialog through the screen and looks it up by object name, so a null result means
    // no dialog was shown.
    PaymentDialog *openPayment(Window &w)
    {
        w.home->showPaymentDialog();
        return w.find<PaymentDialog>(QStringLiteral("paymentDialog"));
    }

private Q_SLOTS:
    void initTestCase()
    {
        Log::setConsoleEnabled(false);
        AppTheme::prepareApplication();
        // With animations off, pushes and fades finish without time passing, so assertions can
        // follow clicks directly. homeScrollsUnderTheThinBar turns them on only inside its own
        // scope.
        FrameClock::instance().setAnimationsEnabled(false);
        QVERIFY(m_peer.start());
        // Pairs with FixedTokens: the peer answers calls bearing kToken.
        m_peer.acceptToken(kToken);
        AppConfig config;
        config.functionsUrl = m_peer.baseUrl();
        m_dio = std::make_unique<AppDio>(config, &m_tokens);
        // The 100 ms argument sets the pace that closedWhilePollingStopsThePoll relies on: its 400
        // ms wait covers four poll periods.
        m_payment = std::make_unique<PaymentService>(m_dio->callFunctionValue(), nullptr, 100ms);
        QString error;
        QVERIFY2(m_panel.start(&error), qPrintable(error));
        m_panel.acceptToken(QStringLiteral("panel-admin-token-0")); // the functions peer's token for panel 0
        m_panelStore.values.insert(QStringLiteral("mz_username"), kPanelUser);
        // Copied from config, so the panel service also reaches the functions peer at the same URL
        // with the same token.
        m_panelConfig = config;
        m_panelConfig.projectId = QStringLiteral("demo-kivo");
        m_panelConfig.firestoreOrigin = QStringLiteral("http://127.0.0.1:1"); // no database: premium comes from the call
        // The panel service is handed the panel peer's CA file.
        m_panelConfig.panelCaFile = m_panel.caFile();
        m_marzban = panelService(m_panelStore);
        // Routes http and https addresses opened through QDesktopServices to m_browser.open, so
        // payment and promotion pages land in m_browser.opened. cleanupTestCase removes both
        // handlers before m_browser is destroyed.
        QDesktopServices::setUrlHandler(QStringLiteral("http"), &m_browser, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &m_browser, "open");
    }
    void cleanupTestCase()
    {
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
        // Stops the automatic check and then waits until no check is running, so no request is
        // still in flight while the members it uses are torn down.
        m_payment->stopAutoCheck();
        QTRY_VERIFY(!m_payment->isChecking());
    }
    void init()
    {
        // Undoes anything a test may have set on the shared peer: scripted errors, recorded calls,
        // and the 300 ms creation delay used by paymentFlow and closedWhileCreatingOpensNothing.
        m_peer.clearScripts();
        m_peer.clearCalls();
        m_peer.setAnswerDelay(QStringLiteral("createPlategaPayment"), 0ms);
        m_browser.opened.clear();
    }

    // One row per language and status. Only limit_reached gives its own heading: the en error row
    // carries engine_failed and the ru row no message, and both show the plain error word, so the
    // heading does not depend on other messages.
    void statusTable_data()
    {
        QTest::addColumn<QString>("lang");
        QTest::addColumn<VpnStatus>("status");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("heading");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("cardTitle");
        QTest::addColumn<QString>("cardSubtitle");
        using S = VpnStatus;
        const QString server = QStringLiteral("Frankfurt");
        QTest::newRow("en connected") << "en" << S::connected << "" << "CONNECTED" << "YOUR TRAFFIC IS PROTECTED"
                                      << "Connected" << server;
        QTest::newRow("ru connected") << "ru" << S::connected << "" << "ПОДКЛЮЧЕНО" << "ВАШ ТРАФИК ЗАЩИЩЕН"
                                      << "Подключено" << server;
        QTest::newRow("en connecting") << "en" << S::connecting << "" << "CONNECTING" << "TRAFFIC IS CURRENTLY EXPOSED"
                                       << "Exposed" << "Protection off";
        QTest::newRow("ru connecting") << "ru" << S::connecting << "" << "ПОДКЛЮЧЕНИЕ" << "ВАШ ТРАФИК НЕ ЗАЩИЩЕН"
                                       << "Уязвимо" << "Защита отключена";
        QTest::newRow("en disconnecting") << "en" << S::disconnecting << "" << "DISCONNECTING"
                                          << "TRAFFIC IS CURRENTLY EXPOSED" << "Exposed" << "Protection off";
        QTest::newRow("ru disconnecting") << "ru" << S::disconnecting << "" << "ОТКЛЮЧЕНИЕ" << "ВАШ ТРАФИК НЕ ЗАЩИЩЕН"
                                          << "Уязвимо" << "Защита отключена";
        QTest::newRow("en disconnected") << "en" << S::disconnected << "" << "DISCONNECTED"
                                         << "TRAFFIC IS CURRENTLY EXPOSED" << "Exposed" << "Protection off";
        QTest::newRow("ru disconnected") << "ru" << S::disconnected << "" << "ОТКЛЮЧЕНО" << "ВАШ ТРАФИК НЕ ЗАЩИЩЕН"
                                         << "Уязвимо" << "Защита отключена";
        QTest::newRow("en limit") << "en" << S::error << "limit_reached" << "Traffic limit reached"
                                  << "TRAFFIC IS CURRENTLY EXPOSED" << "Exposed" << "Protection off";
        QTest::newRow("ru limit") << "ru" << S::error << "limit_reached" << "Лимит трафика исчерпан"
                                  << "ВАШ ТРАФИК НЕ ЗАЩИЩЕН" << "Уязвимо" << "Защита отключена";
        QTest::newRow("en error") << "en" << S::error << "engine_failed" << "ERROR" << "TRAFFIC IS CURRENTLY EXPOSED"
                                  << "Exposed" << "Protection off";
        QTest::newRow("ru error") << "ru" << S::error << "" << "ОШИБКА" << "ВАШ ТРАФИК НЕ ЗАЩИЩЕН" << "Уязвимо"
                                  << "Защита отключена";
    }
    void statusTable()
    {
        QFETCH(QString, lang);
        QFETCH(VpnStatus, status);
        QFETCH(QString, error);
        QFETCH(QString, heading);
        QFETCH(QString, line);
        QFETCH(QString, cardTitle);
        QFETCH(QString, cardSubtitle);
        m_rig.setLanguage(lang);
        // The state is built by hand and applied directly, so no real connection is involved. An
        // empty error leaves errorMessage unset.
        Window w(m_rig.services());
        HomeScreen::State s;
        s.status = status;
        if (!error.isEmpty())
            s.errorMessage = error;
        s.locationName = QStringLiteral("Frankfurt");
        w.home->apply(s);
        const bool connected = status == VpnStatus::connected;
        // Green for connected only; every other status, connecting included, uses red.
        const QColor accent = QColor::fromRgb(connected ? Palette::green : Palette::red);
        auto *h = w.find<QLabel>(QStringLiteral("statusHeading"));
        QCOMPARE(h->text(), heading);
        QCOMPARE(textColor(h), accent);
        QCOMPARE(w.find<QLabel>(QStringLiteral("statusLine"))->text(), line);
        QCOMPARE(w.find<QLabel>(QStringLiteral("protectionTitle"))->text(), cardTitle);
        QCOMPARE(textColor(w.find<QLabel>(QStringLiteral("protectionTitle"))), accent);
        QCOMPARE(w.find<ElidedLabel>(QStringLiteral("protectionSubtitle"))->text(), cardSubtitle);
        QCOMPARE(w.find<FireButton>(QStringLiteral("fireButton"))->status(), status);
        auto *card = w.find<ServerCard>(QStringLiteral("serverCard"));
        QCOMPARE(card->isConnected(), connected);
        QCOMPARE(card->name(), QStringLiteral("Frankfurt"));
        // The label stays English.
        QCOMPARE(w.find<ElidedLabel>(QStringLiteral("serverCardLabel"))->text(), QStringLiteral("CURRENT SERVER"));
        // A probe of the picture: the heading's pixels carry its colour.
        QCoreApplication::processEvents();
        // Scans every pixel for an exact match of the accent. One match anywhere is enough, since
        // antialiased edge pixels blend the colour with the background.
        const QImage img = h->grab().toImage();
        bool found = false;
        for (int y = 0; y < img.height() && !found; ++y)
            for (int x = 0; x < img.width() && !found; ++x)
                found = QColor(img.pixel(x, y)) == accent;
        QVERIFY(found);
    }

    // Why the connection is in the error state reaches the user, once per error, in the
    // window's snack bar and the user's language, while the heading stays "ERROR". The
    // traffic limit has a heading of its own and no notice. A real connect on the panel
    // peer: the account synchronised, then the engine that is not there, or the limit.
    void errorReasonToldOnce_data()
    {
        QTest::addColumn<QString>("lang");
        QTest::addColumn<QString>("panelStatus");
        QTest::addColumn<QString>("heading");
        QTest::addColumn<QString>("notice"); // empty: none
        QTest::newRow("en, engine missing") << "en" << "active" << "ERROR" << "Exception: xray executable not found";
        QTest::newRow("ru, engine missing") << "ru" << "active" << "ОШИБКА" << "Exception: Не найден исполняемый файл xray";
        QTest::newRow("ru, traffic limit") << "ru" << "limited" << "Лимит трафика исчерпан" << "";
    }

    // Each round performs a real connect through the provider and waits for the error. It then
    // clears the bar and makes two more changes that notify while the error stands, and checks
    // that nothing is told again. The loop runs twice because each new error must be told once
    // more.
    void errorReasonToldOnce()
    {
        QFETCH(QString, lang);
        QFETCH(QString, panelStatus);
        QFETCH(QString, heading);
        QFETCH(QString, notice);
        m_rig.setLanguage(lang);
        const QString user = QStringLiteral("uhomeerror1");
        // The data limit is computed in qint64: 10 * 1024^3 = 10737418240 bytes, above the int
        // maximum of 2147483647, so an int product would overflow. The second argument sets
        // whether the account is active or limited.
        m_panel.putUser(user, QJsonValue(qint64(10) * 1024 * 1024 * 1024), panelStatus, 100);
        MemorySettingsStore store;
        store.values.insert(QStringLiteral("mz_username"), user);
        const std::unique_ptr<MarzbanService> marzban = panelService(store);
        QTemporaryDir dir;
        test::NullSystemProxy proxy;
        test::NullEngineSweep sweep;
        EngineServiceOptions engine;
        // A path under a freshly created temporary directory that is never created, so no engine
        // executable can be found there. This produces the engine-missing reason in the first two
        // rows.
        engine.engineDir = dir.filePath(QStringLiteral("no-engines"));
        engine.workDir = dir.filePath(QStringLiteral("xray"));
        VpnProvider::Options options;
        // Keeps the provider's retry pause short, so the failed connect settles quickly.
        options.retryDelay = 10ms;
        VpnProvider vpn(options, marzban.get(), &m_rig.tree().remoteConfigService(), &store,
                        std::make_unique<VpnWindowsService>(engine, &proxy, &sweep));
        // Waits for the Windows service's startup cleanup before the first toggle, so the connect
        // is not racing it.
        QTRY_VERIFY(vpn.windowsService().startupCleanupDone());
        ScreenServices s = m_rig.services();
        // The rig's services with this test's panel service and real provider swapped in; the
        // extra empty fields and s.resolvers fill the longer form of the services struct.
        Window w(ScreenServices{s.lang, s.auth, *marzban, s.remoteConfig, s.bonus, s.chat, s.devices, vpn, s.update,
                                s.payment, nullptr, {}, {}, {}, s.resolvers});
        // Listens to the provider and posts reasons in the rig's language to this window's snack
        // bar. It is declared after the window and so is destroyed before it.
        ConnectionErrorNotice told(vpn, s.lang, w.shell.snackBars());
        SnackBarQueue *bar = w.shell.snackBars();

        for (int connect = 1; connect <= 2; ++connect) { // each new error is told anew
            test::wait(vpn.toggle());
            QCOMPARE(vpn.status(), VpnStatus::error);
            QTRY_COMPARE(w.find<QLabel>(QStringLiteral("statusHeading"))->text(), heading);
            QCOMPARE(bar->currentText(), notice);
            // Exactly one notice: the current one, with nothing queued behind it.
            QCOMPARE(bar->pending(), 0);
            // Later notifications of the same error tell nothing.
            bar->clear();
            // Toggles auto-connect on the first round and off on the second. Like the DNS change,
            // it makes the provider notify again while it stays in error.
            test::wait(vpn.setAutoConnect(connect == 1));
            test::wait(vpn.setDnsServer(QStringLiteral("8.8.8.8")));
            QCOMPARE(vpn.status(), VpnStatus::error);
            QCOMPARE(bar->currentText(), QString());
        }
    }

    // The program's own reasons in Russian, what others said inside them as it was said;
    // English as the program wrote it.
    void errorReasonInTheUsersLanguage_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("russian");
        QTest::newRow("no link") << "Exception: No VPN config" << "Exception: Нет конфигурации VPN";
        QTest::newRow("engine died")
            << "Exception: VPN engine stopped unexpectedly (exit code -9)" << "Exception: VPN-движок неожиданно остановился (код выхода -9)";
        QTest::newRow("kill switch refused by KDE, GNOME's setting locked")
            << "Exception: The kill switch could not be set, traffic may not be blocked: 127.0.0.1:1 not set on every desktop "
               "(GNOME's proxy settings: GNOME setting org.gnome.system.proxy mode is locked; KDE's proxy settings: "
               "/home/u/.config/kioslaverc is locked by another program)"
            << "Exception: Не удалось включить kill switch, трафик может быть не заблокирован: 127.0.0.1:1 установлен не на всех "
               "рабочих столах (настройки прокси GNOME: Настройка GNOME org.gnome.system.proxy mode заблокирована; настройки прокси KDE: "
               "/home/u/.config/kioslaverc заблокирован другой программой)";
        QTest::newRow("GNOME did not take it")
            << "Exception: GNOME's settings did not take the change (org.gnome.system.proxy mode read back unchanged; is /k/keyfile writable?)"
            << "Exception: Настройки GNOME не приняли изменение (org.gnome.system.proxy mode: при проверке без изменений; доступен ли "
               "/k/keyfile для записи?)";
        QTest::newRow("the system's words kept")
            << "Exception: Xray could not be started: Permission denied" << "Exception: Не удалось запустить Xray: Permission denied";
        QTest::newRow("a percent sign in a part") << "Exception: cannot write %1.json: %2 full" << "Exception: Не удалось записать %1.json: %2 full";
        QTest::newRow("another program's text as it is") << "Exception: reg: Access is denied." << "Exception: reg: Access is denied.";
        QTest::newRow("without the text form") << "Connection failed" << "Не удалось подключиться";
    }

    // The bool selects Russian. With false, the message must come back character for character,
    // including text from other programs and literal %1 and %2 that must not be taken as
    // placeholders.
    void errorReasonInTheUsersLanguage()
    {
        QFETCH(QString, message);
        QFETCH(QString, russian);
        QCOMPARE(ConnectionErrorNotice::shownReason(message, true), russian);
        QCOMPARE(ConnectionErrorNotice::shownReason(message, false), message);
    }

    // The unverified row also sets admin, but visibility returns right after the page checks when
    // verify is set, so its admin value is never compared.
    void visibility_data()
    {
        QTest::addColumn<bool>("premium");
        QTest::addColumn<bool>("account");
        QTest::addColumn<bool>("admin");
        QTest::addColumn<bool>("verify");
        QTest::addColumn<QString>("limit");
        QTest::newRow("free, no account yet") << false << false << false << false << "";
        QTest::newRow("free with account") << false << true << false << false << "25 GB";
        QTest::newRow("premium with account") << true << true << false << false << "∞";
        QTest::newRow("admin") << false << true << true << false << "25 GB";
        QTest::newRow("unverified address") << false << true << true << true << "25 GB";
    }
    void visibility()
    {
        QFETCH(bool, premium);
        QFETCH(bool, account);
        QFETCH(bool, admin);
        QFETCH(bool, verify);
        QFETCH(QString, limit);
        m_rig.setLanguage(QStringLiteral("en"));
        Window w(m_rig.services());
        HomeScreen::State s;
        s.hasPremium = premium;
        s.admin = admin;
        s.verifyEmail = verify;
        // The limit reads "25 GB" for free users. The premium row expects the infinity sign
        // instead.
        s.freeLimitGb = 25;
        if (account) {
            MarzbanUser u;
            u.status = QStringLiteral("limited");
            // Shows that used traffic is counted in bytes with 1024 as the step: 1536 / 1024 =
            // 1.5, shown as 1.5KB.
            u.usedTraffic = 1536;
            s.panelUser = u;
        }
        w.home->apply(s);
        QCoreApplication::processEvents();
        QCOMPARE(w.find<QWidget>(QStringLiteral("verifyEmailPage"))->isVisible(), verify);
        QCOMPARE(w.find<QWidget>(QStringLiteral("homeList"))->isVisible(), !verify);
        if (verify)
            return;
        QCOMPARE(w.find<QWidget>(QStringLiteral("adminChatButton"))->isVisible(), admin);
        QCOMPARE(w.find<QWidget>(QStringLiteral("premiumCard"))->isVisible(), !premium);
        QCOMPARE(w.find<QWidget>(QStringLiteral("accountCard"))->isVisible(), account);
        if (account) {
            auto *badge = w.find<QLabel>(QStringLiteral("accountBadge"));
            // The badge is the account's status in capitals, "limited" becoming LIMITED.
            QCOMPARE(badge->text(), QStringLiteral("LIMITED"));
            // Green whatever the account's status.
            QCOMPARE(textColor(badge), QColor::fromRgb(Palette::green));
            QCOMPARE(w.find<QLabel>(QStringLiteral("usageValue"))->text(), QStringLiteral("1.5KB"));
            QCOMPARE(w.find<QLabel>(QStringLiteral("limitValue"))->text(), limit);
        }
    }

    // The free limit is shown whole, beyond what 32 bits hold.
    void largeFreeLimitShownWhole()
    {
        m_rig.setLanguage(QStringLiteral("en"));
        Window w(m_rig.services());
        HomeScreen::State s;
        // 5000000000 is above both 2147483647 and 4294967296, so any 32-bit step on the way to the
        // label would show a different number.
        s.freeLimitGb = qint64(5000000000);
        s.panelUser = MarzbanUser{};
        w.home->apply(s);
        QCOMPARE(w.find<QLabel>(QStringLiteral("limitValue"))->text(), QStringLiteral("5000000000 GB"));
    }

    void guestReadsAsNeitherUnverifiedNorAdmin()
    {
        // The offline rig has no hosted-auth user and no uid.
        Window w(m_rig.services());
        // read builds the state from the services rather than from what was applied, so this
        // checks the screen's own defaults for a guest.
        const HomeScreen::State s = w.home->read();
        QVERIFY(!s.verifyEmail);
        QVERIFY(!s.admin);
        QCOMPARE(s.locationName, QStringLiteral("Auto Server"));
        QVERIFY(!s.panelUser);
    }

    // The header's buttons open their pages over the home screen.
    void headerButtonsOpenTheirPages_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("page");
        QTest::newRow("settings") << "settingsButton" << "settingsScreen";
        QTest::newRow("administrators' chats") << "adminChatButton" << "adminChatListScreen";
    }

    void headerButtonsOpenTheirPages()
    {
        QFETCH(QString, button);
        QFETCH(QString, page);
        FrameClock &clock = FrameClock::instance();
        // Forces animations off only for the click, so the push completes at once, then restores
        // the previous setting for later tests. Depth 2 means the home screen plus the new page.
        const bool animated = clock.animationsEnabled();
        clock.setAnimationsEnabled(false);
        Window w(m_rig.services());
        w.find<IconButton>(button)->click();
        clock.setAnimationsEnabled(animated);
        QCOMPARE(w.shell.navigator()->depth(), 2);
        QCOMPARE(w.shell.navigator()->current()->objectName(), page);
        QVERIFY(w.shell.navigator()->current()->isBackVisible());
    }

    void bonusIsAskedOnEventsNotPerNotification()
    {
        Window w(m_rig.services());
        QVERIFY(QTest::qWaitForWindowExposed(&w.shell));
        // The screen asks once on its own at start, so at least one check has been counted by the
        // time an answer arrives.
        QTRY_VERIFY(w.home->bonusAvailable().has_value());
        const int asked = w.home->bonusChecks();
        QVERIFY(asked >= 1);
        // The connection notifies every second while connected: no reads for that.
        for (int i = 0; i < 5; ++i)
            Q_EMIT m_rig.tree().vpnProvider().changed();
        QCOMPARE(w.home->bonusChecks(), asked);
        // A claim.
        Q_EMIT m_rig.tree().bonusService().changed();
        QCOMPARE(w.home->bonusChecks(), asked + 1);
        // Pull to refresh (F5 on the list).
        auto *list = w.find<PullToRefresh>(QStringLiteral("homeList"));
        list->setFocus();
        // F5 on the focused list starts a pull, counted at once as one more check. The wait that
        // follows lets the refresh finish before the card is checked.
        QTest::keyClick(list, Qt::Key_F5);
        QCOMPARE(w.home->bonusChecks(), asked + 2);
        QTRY_VERIFY_WITH_TIMEOUT(!list->isRefreshing(), 20000);
        // Nobody signed in: the answer is no, and the card stays away.
        QCOMPARE(w.home->bonusAvailable(), std::optional<bool>(false));
        QVERIFY(!w.find<QWidget>(QStringLiteral("bonusCard"))->isVisible());
    }

    // A pull whose refresh fails (a settings store that cannot be written) ends its spinner
    // with an error notice, and the next pull is taken.
    void failedPullEndsTheSpinner_data()
    {
        QTest::addColumn<QString>("lang");
        QTest::addColumn<QString>("error");
        QTest::newRow("ru") << "ru" << "Не удалось обновить данные";
        QTest::newRow("en") << "en" << "Unable to refresh";
    }
    void failedPullEndsTheSpinner()
    {
        QFETCH(QString, lang);
        QFETCH(QString, error);
        m_rig.setLanguage(lang);
        auto &store = static_cast<MemorySettingsStore &>(m_rig.tree().settingsStore());
        MarzbanService &marzban = m_rig.tree().marzbanService();
        MarzbanServerConfig panel;
        panel.name = QStringLiteral("A");
        panel.url = QStringLiteral("http://127.0.0.1:1");
        marzban.updateServers({panel});
        // With writes failing, the refresh fails, and the spinner must still stop with the
        // language's error notice.
        store.failWrites = true;
        Window w(m_rig.services());
        QVERIFY(QTest::qWaitForWindowExposed(&w.shell));
        auto *list = w.find<PullToRefresh>(QStringLiteral("homeList"));
        list->setFocus();
        QTest::keyClick(list, Qt::Key_F5);
        QTRY_VERIFY_WITH_TIMEOUT(!list->isRefreshing(), 10000);
        QCOMPARE(w.notice(), error);

        // Restores writes and removes the servers, so the second pull can succeed. The spy proves
        // that F5 was taken again after the failure, and the empty notice proves it succeeded.
        store.failWrites = false;
        marzban.updateServers({});
        w.shell.snackBars()->clear();
        QSignalSpy taken(list, &PullToRefresh::refreshRequested);
        QTest::keyClick(list, Qt::Key_F5);
        QCOMPARE(taken.count(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(!list->isRefreshing(), 20000);
        QVERIFY(w.notice().isEmpty());
    }

    // A page taller than the window scrolls under the kit's thin bar: the content keeps the
    // whole width, the bar shows while it moves.
    void homeScrollsUnderTheThinBar()
    {
        FrameClock &clock = FrameClock::instance();
        // Manual clock with animations on: the bar's hold and fade advance only through
        // clock.advance, so the timing is exact. The inner scope destroys the window before the
        // singleton clock is put back for later tests.
        clock.setManual(true);
        clock.setAnimationsEnabled(true);
        {
            Window w(m_rig.services());
            // A shorter window and a shown account card make the page taller than the viewport, so
            // the scroll maximum becomes positive.
            w.shell.resize(400, 560);
            HomeScreen::State s;
            MarzbanUser u;
            u.status = QStringLiteral("active");
            s.panelUser = u;
            w.home->apply(s);
            // Steps past the navigator's push transition so the page sits in its final place
            // before it is measured.
            clock.advance(Navigator::kTransitionMs + 32);
            auto *list = w.find<PullToRefresh>(QStringLiteral("homeList"));
            QTRY_VERIFY(list->verticalScrollBar()->maximum() > 0);
            QCoreApplication::processEvents(); // the area lays out its bars
            QVERIFY(!list->verticalScrollBar()->isVisible());
            // The native bar stays hidden and takes no width: the viewport spans the whole list.
            QCOMPARE(list->viewport()->width(), list->width());
            OverlayScrollBar *bar = list->overlayBar();
            QVERIFY(!bar->isVisible());
            list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum());
            QVERIFY(bar->isVisible());
            // The overlay bar's right edge lies on the list's right edge, drawn over the content.
            QCOMPARE(bar->mapTo(list, QPoint(bar->width(), 0)).x(), list->width());
            // After hold plus fade, with 32 ms to spare, the bar is hidden again.
            clock.advance(OverlayScrollBar::kHoldMs + OverlayScrollBar::kFadeMs + 32);
            QVERIFY(!bar->isVisible());
        }
        clock.setAnimationsEnabled(false);
        clock.setManual(false);
    }

    void promotionOnceAfterTwoSeconds()
    {
        Window w(m_rig.services());
        QVERIFY(QTest::qWaitForWindowExposed(&w.shell));
        QVERIFY(!w.home->promoShown());
        QVERIFY(!w.find<PromotionSheet>(QStringLiteral("promotionSheet")));
        // The promotion appears on its own after the screen's delay; ten seconds leaves room for
        // it.
        QTRY_VERIFY_WITH_TIMEOUT(w.find<PromotionSheet>(QStringLiteral("promotionSheet")), 10000);
        QVERIFY(w.home->promoShown());
        // "Позже" closes it; showing the page again does not bring it back.
        QTest::mouseClick(w.find<PillButton>(QStringLiteral("promotionLater")), Qt::LeftButton);
        QTRY_VERIFY(!w.find<PromotionSheet>(QStringLiteral("promotionSheet")));
        // Hiding and showing the window again must not restart the promotion; promoShown already
        // holds.
        w.shell.hide();
        w.shell.show();
        QTest::qWait(100);
        QVERIFY(!w.find<PromotionSheet>(QStringLiteral("promotionSheet")));
    }

    void promotionButtonsWithoutAddresses_data()
    {
        QTest::addColumn<QString>("button");
        QTest::newRow("telegram") << "promotionTelegram";
        QTest::newRow("website") << "promotionWebsite";
    }
    void promotionButtonsWithoutAddresses()
    {
        QFETCH(QString, button);
        // Offline the addresses are empty: the button only closes the sheet.
        Window w(m_rig.services());
        // Shown directly instead of waiting for the delay. With empty addresses, neither button
        // may reach m_browser.
        w.home->showPromotion();
        QTest::mouseClick(w.find<PillButton>(button), Qt::LeftButton);
        QTRY_VERIFY(!w.find<PromotionSheet>(QStringLiteral("promotionSheet")));
        QVERIFY(m_browser.opened.isEmpty());
    }

    void loadThresholds_data()
    {
        QTest::addColumn<int>("load");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QRgb>("dot");
        // -1 means the load is not known yet: Loading… with a grey dot. The bands are 0 to 50
        // green, 51 to 80 orange and 81 up red, and the rows test both sides of each boundary.
        const QRgb grey = 0xFF9E9E9E;
        QTest::newRow("-1") << -1 << "Load: Loading…" << grey;
        QTest::newRow("0") << 0 << "Load: 0%" << Palette::green;
        QTest::newRow("50") << 50 << "Load: 50%" << Palette::green;
        QTest::newRow("51") << 51 << "Load: 51%" << Palette::orange;
        QTest::newRow("80") << 80 << "Load: 80%" << Palette::orange;
        QTest::newRow("81") << 81 << "Load: 81%" << Palette::red;
        QTest::newRow("100") << 100 << "Load: 100%" << Palette::red;
    }
    void loadThresholds()
    {
        QFETCH(int, load);
        QFETCH(QString, text);
        QFETCH(QRgb, dot);
        ServerRow row(MarzbanServerConfig{}, false);
        row.setLoad(load, false);
        QCOMPARE(row.loadText(), text);
        QCOMPARE(row.dotColor(), QColor::fromRgb(dot));
        // The second argument switches the text to Russian; only the prefix is compared there.
        row.setLoad(load, true);
        QVERIFY(row.loadText().startsWith(QStringLiteral("Нагрузка: ")));
    }

    void pickerRows_data()
    {
        QTest::addColumn<bool>("premiumServer");
        QTest::addColumn<bool>("premiumUser");
        QTest::addColumn<bool>("current");
        QTest::addColumn<bool>("locked");
        QTest::addColumn<QString>("leading");
        QTest::addColumn<QString>("trailing");
        QTest::newRow("free server") << false << false << false << false << "dns" << "";
        QTest::newRow("free server, current") << false << false << true << false << "dns" << "check_circle";
        QTest::newRow("premium server, free user") << true << false << false << true << "lock" << "arrow_forward_ios";
        QTest::newRow("premium server, premium user") << true << true << false << false << "dns" << "";
        QTest::newRow("premium server, current, free user") << true << false << true << true << "lock" << "check_circle";
    }
    void pickerRows()
    {
        QFETCH(bool, premiumServer);
        QFETCH(bool, premiumUser);
        QFETCH(bool, current);
        QFETCH(bool, locked);
        QFETCH(QString, leading);
        QFETCH(QString, trailing);
        MarzbanServerConfig server;
        server.name = QStringLiteral("Amsterdam");
        server.isPremium = premiumServer;
        ServerRow row(server, premiumServer && !premiumUser);
        row.setCurrent(current);
        QCOMPARE(row.isLocked(), locked);
        QCOMPARE(row.leadingIcon(), leading);
        QCOMPARE(row.trailingIcon(), trailing);
        // The badge marks a premium-only server for every user.
        QCOMPARE(row.hasPremiumBadge(), premiumServer);
        // The leading colour is checked only where the table gives one: primary for the current
        // row, else the locked colour. A plain row's colour comes from the theme and is tested in
        // pickerRowsTakeTheThemesHint.
        const QRgb colour = current ? Palette::primary : locked ? 0xFFFFC107 : 0;
        if (colour)
            QCOMPARE(row.leadingColor(), QColor::fromRgb(colour));
    }

    // Rows are built before the sheet sits in the themed window: the plain row's icon and
    // the locked row's arrow still take the hint colour of the theme they are shown in.
    void pickerRowsTakeTheThemesHint_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("dark") << true;
        QTest::newRow("light") << false;
    }
    void pickerRowsTakeTheThemesHint()
    {
        QFETCH(bool, dark);
        MarzbanServerConfig free, premium;
        free.name = QStringLiteral("Germany");
        premium.name = QStringLiteral("USA");
        premium.isPremium = true;
        auto *plain = new ServerRow(free, false);
        auto *locked = new ServerRow(premium, true);
        QWidget sheet;
        // The opposite theme goes on first, the rows are laid out under it, and then the wanted
        // theme is applied. The rows must follow that second theme's hint, not the one they were
        // first shown in.
        AppTheme::apply(&sheet, AppTheme::theme(!dark));
        auto *col = new QVBoxLayout(&sheet);
        col->addWidget(plain);
        col->addWidget(locked);
        AppTheme::apply(&sheet, AppTheme::theme(dark));
        const QColor hint = AppTheme::theme(dark).hint;
        QCOMPARE(plain->leadingColor(), hint);
        // The arrow is taken as the last IconView under the locked row.
        auto *arrow = locked->findChildren<IconView *>().last();
        QCOMPARE(arrow->name(), QStringLiteral("arrow_forward_ios"));
        QCOMPARE(arrow->color(), hint);
    }

    // Rows are panels, the selection indexes the joined links: panel 0 gave two links,
    // panel 1 none, panel 2 two.
    void rowsMapToTheirPanelsLinks_data()
    {
        QTest::addColumn<int>("row");
        QTest::addColumn<int>("link");
        QTest::newRow("two links: the first") << 0 << 0;
        QTest::newRow("no link") << 1 << -1;
        QTest::newRow("after the gap") << 2 << 2;
        QTest::newRow("no such panel") << 3 << -1;
    }
    void rowsMapToTheirPanelsLinks()
    {
        QFETCH(int, row);
        QFETCH(int, link);
        MarzbanUser user;
        // Links 0 and 1 belong to panel 0 and links 2 and 3 to panel 2. A row selects its panel's
        // first link, so row 2 gives 2. Row 1 and row 3 have no link and give -1, as does an
        // absent user.
        user.links = QStringList{"vless://a1", "vless://a2", "vless://c1", "vless://c2"};
        user.linkPanels = QList<int>{0, 0, 2, 2};
        QCOMPARE(ServerPickerSheet::linkForRow(user, row), link);
        QCOMPARE(ServerPickerSheet::linkForRow(std::nullopt, row), -1);
        // The check mark: every link of a panel marks its row.
        for (int l = 0; l < user.links.size(); ++l)
            QCOMPARE(ServerPickerSheet::rowForLink(user, l), user.linkPanels.at(l));
        // Link indexes outside 0 to 3 map to no row.
        QCOMPARE(ServerPickerSheet::rowForLink(user, 4), -1);
        QCOMPARE(ServerPickerSheet::rowForLink(user, -1), -1);
    }

    void pickerOpensOnlyWithServers()
    {
        Window w(m_rig.services());
        MarzbanService &marzban = m_rig.tree().marzbanService();
        // With no servers, tapping the card opens nothing, so no overlay is on top.
        marzban.updateServers({});
        QTest::mouseClick(w.find<ServerCard>(QStringLiteral("serverCard")), Qt::LeftButton);
        QVERIFY(!w.top());
        MarzbanServerConfig a, b;
        a.name = QStringLiteral("A");
        b.name = QStringLiteral("B");
        b.isPremium = true;
        // B is premium-only and the rig's user is not premium, so row 1 is locked and row 0 is
        // not.
        marzban.updateServers({a, b});
        QTest::mouseClick(w.find<ServerCard>(QStringLiteral("serverCard")), Qt::LeftButton);
        auto *sheet = w.find<ServerPickerSheet>(QStringLiteral("serverPicker"));
        QVERIFY(sheet);
        QCOMPARE(sheet->rowCount(), 2);
        QVERIFY(!sheet->row(0)->isLocked());
        QVERIFY(sheet->row(1)->isLocked());
        // A locked row closes the sheet and leads to payment.
        QTest::mouseClick(sheet->row(1), Qt::LeftButton);
        QTRY_VERIFY(!w.find<ServerPickerSheet>(QStringLiteral("serverPicker")));
        QVERIFY(w.find<PaymentDialog>(QStringLiteral("paymentDialog")));
        // The panel service belongs to the shared rig, so the dialog is closed and the server list
        // is emptied again for later tests.
        w.find<PaymentDialog>(QStringLiteral("paymentDialog"))->dismiss();
        marzban.updateServers({});
    }

    void paymentFlow()
    {
        m_rig.setLanguage(QStringLiteral("en"));
        Window w(paymentServices());
        // The 300 ms delay holds the dialog in the creating phase long enough for the second tap
        // to land there; exactly one create call afterwards proves that tap was ignored.
        m_peer.setAnswerDelay(QStringLiteral("createPlategaPayment"), 300ms);
        PaymentDialog *dialog = openPayment(w);
        QVERIFY(dialog);
        // While the payment dialog is on top, it cannot be dismissed by tapping outside.
        QVERIFY(!w.top()->isDismissible());
        QCOMPARE(dialog->phase(), PaymentDialog::Phase::ready);
        QVERIFY(dialog->payButton()->isEnabled());
        QVERIFY(!w.find<Spinner>(QStringLiteral("paymentProgress"))->isVisible());
        // Creating: the button takes no second tap.
        QTest::mouseClick(dialog->payButton(), Qt::LeftButton);
        QCOMPARE(dialog->phase(), PaymentDialog::Phase::creating);
        QVERIFY(dialog->payButton()->isBusy());
        QTest::mouseClick(dialog->payButton(), Qt::LeftButton);
        // Polling: the page opened, the spinner turns, the button stays off.
        QTRY_COMPARE_WITH_TIMEOUT(dialog->phase(), PaymentDialog::Phase::polling, 10000);
        QCOMPARE(m_peer.callsOf(QStringLiteral("createPlategaPayment")).size(), 1);
        QCOMPARE(m_browser.opened.size(), 1);
        QVERIFY(m_browser.opened.first().path().startsWith(QStringLiteral("/pay/")));
        QVERIFY(!dialog->payButton()->isEnabled());
        QVERIFY(w.find<Spinner>(QStringLiteral("paymentProgress"))->isVisible());
        // Two or more checks show that polling repeats rather than asking once.
        QTRY_VERIFY(m_peer.callsOf(QStringLiteral("checkPlategaPayment")).size() >= 2);
        // Paid: the dialog closes with the success notice; the poll is over.
        m_peer.markPaid(m_browser.opened.first().path().section(QLatin1Char('/'), -1));
        QTRY_VERIFY_WITH_TIMEOUT(!w.find<PaymentDialog>(QStringLiteral("paymentDialog")), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(w.notice(), QStringLiteral("Payment successful!"), 10000);
        QVERIFY(!m_payment->isPolling());
        // The panels now hold the user as premium: no traffic limit.
        QTRY_VERIFY_WITH_TIMEOUT(m_panel.user(kPanelUser).has_value(), 20000);
        // A data limit of 0 on the panel means no traffic limit.
        QCOMPARE(m_panel.user(kPanelUser)->value("data_limit").toInteger(0), 0);
    }

    void paymentCreationFails()
    {
        m_rig.setLanguage(QStringLiteral("ru"));
        Window w(paymentServices());
        // The next create call fails with a 500, and the Russian notice must follow.
        m_peer.scriptError(QStringLiteral("createPlategaPayment"), 500, QStringLiteral("INTERNAL"),
                           QStringLiteral("platega down"), 1);
        PaymentDialog *dialog = openPayment(w);
        QTest::mouseClick(dialog->payButton(), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(w.notice(), QStringLiteral("Не удалось создать платёж."), 10000);
        // The dialog stays, ready for another try.
        QCOMPARE(w.find<PaymentDialog>(QStringLiteral("paymentDialog")), dialog);
        QCOMPARE(dialog->phase(), PaymentDialog::Phase::ready);
        QVERIFY(dialog->payButton()->isEnabled());
        QVERIFY(m_browser.opened.isEmpty());
        dialog->dismiss();
    }

    void closedWhilePollingStopsThePoll()
    {
        Window w(paymentServices());
        PaymentDialog *dialog = openPayment(w);
        QTest::mouseClick(dialog->payButton(), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(dialog->phase(), PaymentDialog::Phase::polling, 10000);
        // Cancelling stops polling at once; any check already sent is allowed to finish before the
        // count is taken.
        QTest::mouseClick(dialog->cancelButton(), Qt::LeftButton);
        QVERIFY(!m_payment->isPolling());
        QTRY_VERIFY(!m_payment->isChecking());
        const int checks = m_peer.callsOf(QStringLiteral("checkPlategaPayment")).size();
        QTest::qWait(400); // four poll periods
        QCOMPARE(m_peer.callsOf(QStringLiteral("checkPlategaPayment")).size(), checks);
        QVERIFY(w.notice().isEmpty());
    }

    void closedWhileCreatingOpensNothing()
    {
        Window w(paymentServices());
        m_peer.setAnswerDelay(QStringLiteral("createPlategaPayment"), 300ms);
        PaymentDialog *dialog = openPayment(w);
        QTest::mouseClick(dialog->payButton(), Qt::LeftButton);
        // Cancelled during the 300 ms creation delay. After the peer answers, nothing may be
        // opened and polling must never start.
        QTest::mouseClick(dialog->cancelButton(), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(m_peer.pending(QStringLiteral("createPlategaPayment")), 0, 10000);
        QTRY_VERIFY(!m_payment->isCreating());
        QTest::qWait(300);
        QVERIFY(m_browser.opened.isEmpty());
        QVERIFY(!m_payment->isPolling());
        QVERIFY(m_peer.callsOf(QStringLiteral("checkPlategaPayment")).isEmpty());
    }

    void guestIsSentToSignIn()
    {
        m_rig.setLanguage(QStringLiteral("en"));
        // Skipping sign-in changes the shared rig for good. QTest runs slots in declaration order
        // and this is the last one, so no later test sees the change.
        m_rig.tree().authService().skip();
        Window w(paymentServices());
        QTest::mouseClick(w.find<QWidget>(QStringLiteral("premiumCard")), Qt::LeftButton);
        QVERIFY(!w.find<PaymentDialog>(QStringLiteral("paymentDialog")));
        QCOMPARE(w.notice(), QStringLiteral("Please sign in to make a payment"));
    }
};

// Creates the application object and runs the private slots in declaration order, each _data slot
// feeding the test of the same name.
QTEST_MAIN(TestHomeScreen)
#include "tst_home_screen.moc"

// The root's choice of page, the first screen swapped under pushed pages, the session
// recording's rhythm, the theme, and the Russian-only pages.
#include "screens/app_pages.h"
#include "screens/kivo_vpn_app.h"
#include "screens/screen_rig.h"
#include "screens/tos_screen.h"
#include "platform/settings_store.h"
#include "services/vpn_provider.h"
#include "support/wait.h"
#include "theme/app_theme.h"
#include "widgets/app_shell.h"
#include "widgets/frame_clock.h"
#include "widgets/navigator.h"
#include "widgets/pill_button.h"
#include "widgets/snack_bar.h"

#include <QLabel>
#include <QStackedLayout>
#include <QTest>

using namespace kivo;
using State = KivoVpnApp::State;
using Shown = KivoVpnApp::Shown;
using First = KivoVpnApp::FirstScreen;

// Lets State travel through QTest data columns, so pageChoice_data can add a State column and
// pageChoice can fetch it with QFETCH.
Q_DECLARE_METATYPE(State)

namespace {

// Sets only the configuration, language and account flags; every other field keeps its default.
// Per the pageChoice table, this state alone leads to the shell with the sign-in screen first and
// records no session.
State ready()
{
    State s;
    s.configLoaded = true;
    s.langLoaded = true;
    s.authInitialized = true;
    return s;
}

// Adds a signed-in user with the given uid to ready(). In the table this gives the home screen and
// one session record, unless guest is also set.
State withUser(const QString &uid)
{
    State s = ready();
    s.hasUser = true;
    s.uid = uid;
    return s;
}

// Assumes the root's layout is a QStackedLayout. It returns the object name of the visible page,
// which the table compares with names such as "backendErrorPage" or "appShell".
QString currentPageName(const KivoVpnApp &app)
{
    auto *stack = static_cast<QStackedLayout *>(app.layout());
    return stack->currentWidget()->objectName();
}

} // namespace

// init gives every test function a fresh rig, and cleanup tears it down, so no provider or
// settings state carries over between tests.
class TstRoot : public QObject {
    Q_OBJECT

    std::unique_ptr<test::ScreenRig> m_rig;
    // Built by makeApp from the rig's services, so cleanup must destroy it before the rig.
    std::unique_ptr<KivoVpnApp> m_app;
    // Counts the calls the app makes to its recordSession hook.
    int m_recorded = 0;
    // The app's clock in milliseconds, read through Options::now. Tests move it by hand, so the
    // quarter-hour rule can be checked without waiting.
    qint64 m_now = 1000;

    // Replaces any earlier app. Passing configLoaded as false fixes the backend error page for the
    // app's whole life, as backendFailureFixedAtConstruction shows. The 400x800 size matches the
    // main window.
    KivoVpnApp &makeApp(bool configLoaded = true)
    {
        KivoVpnApp::Options o;
        o.recordSession = [this] { ++m_recorded; };
        o.now = [this] { return m_now; };
        m_app = std::make_unique<KivoVpnApp>(m_rig->services(), configLoaded, o);
        m_app->resize(400, 800);
        return *m_app;
    }

private Q_SLOTS:
    // With animations off, page swaps and theme changes take effect at once. themeChangeCrossFades
    // turns them on for itself alone and turns them off again at its end.
    void initTestCase() { FrameClock::instance().setAnimationsEnabled(false); }

    void init()
    {
        m_rig = std::make_unique<test::ScreenRig>();
        m_recorded = 0;
        m_now = 1000;
    }

    // The app goes first, because it holds the rig's services.
    void cleanup()
    {
        m_app.reset();
        m_rig.reset();
    }

    // Rows are chosen so each one shows which case wins: a failed backend beats a user, a missing
    // language or account shows loading, and a profile error beats maintenance. The records column
    // holds only when a user is signed in and not marked guest, even on the error and loading
    // pages.
    void pageChoice_data()
    {
        QTest::addColumn<State>("state");
        QTest::addColumn<QString>("page");
        QTest::addColumn<QString>("first"); // the first screen of the application proper
        QTest::addColumn<bool>("records");

        State s = withUser(QStringLiteral("u1"));
        s.configLoaded = false;
        QTest::newRow("backend failed, user signed in: error page, session still recorded")
            << s << "backendErrorPage" << "" << true;
        s = ready();
        s.configLoaded = false;
        s.guest = true;
        QTest::newRow("backend failed, guest") << s << "backendErrorPage" << "" << false;
        s = withUser(QStringLiteral("u1"));
        s.langLoaded = false;
        QTest::newRow("language not loaded") << s << "loadingPage" << "" << true;
        s = ready();
        s.authInitialized = false;
        QTest::newRow("language loaded, account not initialised") << s << "loadingPage" << "" << false;
        s = withUser(QStringLiteral("u1"));
        s.lastError = QStringLiteral("NETWORK_ERROR_NEED_VPN");
        s.maintenance = true;
        QTest::newRow("profile error and maintenance: the error wins") << s << "profileErrorPage" << "" << true;
        s = ready();
        s.maintenance = true;
        QTest::newRow("maintenance") << s << "maintenancePage" << "" << false;
        QTest::newRow("nobody signed in: sign-in") << ready() << "appShell" << "authScreen" << false;
        s = ready();
        s.guest = true;
        QTest::newRow("guest without a user: home, no session") << s << "appShell" << "homeScreen" << false;
        QTest::newRow("user: home and a session") << withUser(QStringLiteral("u1")) << "appShell" << "homeScreen" << true;
        s = withUser(QStringLiteral("u1"));
        s.guest = true;
        QTest::newRow("user also marked guest: home, no session") << s << "appShell" << "homeScreen" << false;
    }

    void pageChoice()
    {
        QFETCH(State, state);
        QFETCH(QString, page);
        QFETCH(QString, first);
        QFETCH(bool, records);

        KivoVpnApp &app = makeApp();
        // Zeroed after construction, so only the recording caused by this apply is counted.
        m_recorded = 0;
        app.apply(state);
        QCOMPARE(currentPageName(app), page);
        if (!first.isEmpty())
            QCOMPARE(app.shell()->navigator()->first()->objectName(), first);
        // Recording runs after the pass, on a zero-delay timer.
        QCOMPARE(m_recorded, 0);
        // Runs the zero-delay timer, so a recording due from this pass happens now.
        QCoreApplication::processEvents();
        QCOMPARE(m_recorded, records ? 1 : 0);
    }

    // The offline rig never loads a remote configuration, so here the constructor's flag alone
    // decides the backend error page.
    void backendFailureFixedAtConstruction()
    {
        // The offline services never load the remote configuration: only the flag decides.
        KivoVpnApp &app = makeApp(false);
        QCOMPARE(app.shown(), Shown::backendError);
        // A refresh does not lift the error fixed at construction.
        app.refresh();
        QCOMPARE(app.shown(), Shown::backendError);
    }

    // The same State is applied twice. Adding lastError to a maintenance state switches the page
    // to the profile error, following the priority in the table.
    void pageTextsAndButtons()
    {
        KivoVpnApp &app = makeApp();
        State s = ready();
        s.maintenance = true;
        s.maintenanceMessage = QStringLiteral("Back at six");
        app.apply(s);
        auto *maintenance = app.findChild<StatusPage *>(QStringLiteral("maintenancePage"));
        QCOMPARE(maintenance->title(), QStringLiteral("Технические работы"));
        QCOMPARE(maintenance->body(), QStringLiteral("Back at six"));
        s.lastError = QStringLiteral("NETWORK_ERROR_NEED_VPN");
        app.apply(s);
        auto *profile = app.findChild<StatusPage *>(QStringLiteral("profileErrorPage"));
        QCOMPARE(profile->body(), QStringLiteral("NETWORK_ERROR_NEED_VPN"));

        // The exit buttons leave through the app's exit path (disconnect first), not at once.
        for (const char *page : {"backendErrorPage", "maintenancePage"}) {
            auto *b = app.findChild<StatusPage *>(QLatin1String(page))->findChild<PillButton *>();
            QVERIFY(b);
            QCOMPARE(b->text(), QStringLiteral("ВЫЙТИ"));
            // The rig counts calls on the exit path. Each click must add exactly one, and must not
            // leave at once.
            const int before = m_rig->exits;
            b->click();
            QCOMPARE(m_rig->exits, before + 1);
        }
    }

    // The language is English and the app is built with a failed backend. The error and profile
    // pages must still show their Russian texts and button labels.
    void russianOnlyPagesInEnglish()
    {
        m_rig->setLanguage(QStringLiteral("en"));
        KivoVpnApp &app = makeApp(false);
        auto *page = app.findChild<StatusPage *>(QStringLiteral("backendErrorPage"));
        QCOMPARE(page->title(), QStringLiteral("Ошибка подключения"));
        QVERIFY(page->body().startsWith(QStringLiteral("Не удалось загрузить данные с сервера Firebase.")));
        auto *profile = app.findChild<StatusPage *>(QStringLiteral("profileErrorPage"));
        QCOMPARE(profile->findChild<PillButton *>(QStringLiteral("retryButton"))->text(),
                 QStringLiteral("ПОПРОБОВАТЬ СНОВА"));
        QCOMPARE(profile->findChild<PillButton *>(QStringLiteral("signOutButton"))->text(),
                 QStringLiteral("ВЫЙТИ ИЗ АККАУНТА"));
    }

    void firstScreenSwappedUnderPushedPage()
    {
        KivoVpnApp &app = makeApp();
        app.apply(ready());
        Navigator *nav = app.shell()->navigator();
        QCOMPARE(nav->first()->objectName(), QStringLiteral("authScreen"));
        // The terms page is pushed over the sign-in screen, giving a depth of 2.
        auto *tos = new TosScreen(app.services());
        nav->push(tos);

        // While the terms page is open, only the bottom page is swapped. The depth and the top
        // page stay as they were.
        app.apply(withUser(QStringLiteral("u1"))); // signed in while the terms are open
        QCOMPARE(nav->depth(), 2);
        QCOMPARE(nav->current(), tos);
        QCOMPARE(nav->first()->objectName(), QStringLiteral("homeScreen"));
        // The pushed page keeps its back button, because it is not the first page.
        QVERIFY(tos->isBackVisible());

        nav->pop();
        QCOMPARE(nav->depth(), 1);
        QCOMPARE(nav->current()->objectName(), QStringLiteral("homeScreen"));
        // A notice that changes nothing keeps the very same page.
        Page *home = nav->first();
        app.apply(withUser(QStringLiteral("u1")));
        QCOMPARE(nav->first(), home);
    }

    // The window's snack bar tells why a connect failed, whichever page is on top (here
    // a page pushed over the first screen).
    void connectionErrorToldOverAnyPage()
    {
        // A stored link gives the provider something to connect to. The toggle below is expected
        // to end in the error state, and its message is shown as the snack bar text with
        // "Exception: " before it.
        test::wait(m_rig->tree().settingsStore().write(QStringLiteral("mz_vless_link"),
                                                 QStringLiteral("vless://00000000-0000-4000-8000-000000000001@127.0.0.1:1#Here")));
        KivoVpnApp &app = makeApp();
        app.apply(withUser(QStringLiteral("u1")));
        // The pushed page shows that the root's snack bar reports the error whatever page is on
        // top.
        app.shell()->navigator()->push(new TosScreen(app.services()));
        test::wait(m_rig->tree().vpnProvider().toggle());
        QCOMPARE(m_rig->tree().vpnProvider().status(), VpnStatus::error);
        QCOMPARE(app.shell()->snackBars()->currentText(), QStringLiteral("Exception: Не найден исполняемый файл xray"));
    }

    // Traced: the first pass at m_now 1000 records 1. Thirty passes of +1000 ms reach m_now 31000
    // and record nothing more. Adding kSessionRefreshMs makes the gap since the last record reach
    // the refresh interval, so it records 2. A different uid records at once (3). Signing out
    // records nothing, and signing in again records 4 with no time passing.
    void sessionRecordedPerSignInAndAtMostEveryQuarterHour()
    {
        KivoVpnApp &app = makeApp();
        // Applies the state, runs the zero-delay recording, and returns the running total of
        // records.
        const auto pass = [&](const State &s) {
            app.apply(s);
            QCoreApplication::processEvents();
            return m_recorded;
        };
        QCOMPARE(pass(withUser(QStringLiteral("a"))), 1);
        // A provider notice every second while connected: no new record.
        for (int i = 0; i < 30; ++i) {
            m_now += 1000;
            pass(withUser(QStringLiteral("a")));
        }
        QCOMPARE(m_recorded, 1);
        m_now += KivoVpnApp::kSessionRefreshMs;
        QCOMPARE(pass(withUser(QStringLiteral("a"))), 2);
        QCOMPARE(pass(withUser(QStringLiteral("b"))), 3); // another user
        QCOMPARE(pass(ready()), 3);                       // signed out
        QCOMPARE(pass(withUser(QStringLiteral("b"))), 4); // signed in again
    }

    // The dark flag sets the shell's palette and the first page's text colour. The maintenance
    // page, built even when not shown, keeps the dark background while the flag is false.
    void themeFollowsDarkFlagErrorPagesStayDark()
    {
        KivoVpnApp &app = makeApp();
        State s = withUser(QStringLiteral("u1"));
        s.dark = false;
        app.apply(s);
        const Theme light = AppTheme::theme(false), dark = AppTheme::theme(true);
        QCOMPARE(app.shell()->palette().color(QPalette::Window), light.pageBackground);
        QCOMPARE(app.shell()->navigator()->first()->palette().color(QPalette::WindowText), light.text);
        s.dark = true;
        app.apply(s);
        QCOMPARE(app.shell()->palette().color(QPalette::Window), dark.pageBackground);
        s.dark = false;
        app.apply(s);
        auto *error = app.findChild<StatusPage *>(QStringLiteral("maintenancePage"));
        QCOMPARE(error->palette().color(QPalette::Window), dark.pageBackground);
    }

    // Through the provider's own notice: the dark flag is what the root takes from it.
    void darkFlagFollowedLive()
    {
        KivoVpnApp &app = makeApp();
        // QTRY, because the offline services finish starting only after construction.
        QTRY_COMPARE(app.shown(), Shown::app); // the offline services come up with nobody signed in
        VpnProvider &vpn = m_rig->tree().vpnProvider();
        // Alternating values make each step a real change that the provider must report to the
        // root.
        for (const bool dark : {false, true, false}) {
            test::wait(vpn.setTheme(dark));
            QCOMPARE(app.shell()->palette().color(QPalette::Window), AppTheme::theme(dark).pageBackground);
        }
    }

    // In manual mode the clock moves only through advance(). covers counts the shell's direct
    // child widgets. During the fade there is exactly one more, a cover showing the old picture.
    void themeChangeCrossFades()
    {
        FrameClock &clock = FrameClock::instance();
        clock.setAnimationsEnabled(true);
        clock.setManual(true);
        KivoVpnApp &app = makeApp();
        State s = withUser(QStringLiteral("u1"));
        app.apply(s);
        app.show();
        QVERIFY(QTest::qWaitForWindowExposed(&app));
        const auto covers = [&] { return app.shell()->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly); };
        // Counted after the window is exposed, so only the cover added by the theme change makes a
        // difference.
        const int before = int(covers().size());
        s.dark = false;
        app.apply(s);
        // The new palette at once, under the old picture fading out.
        QCOMPARE(app.shell()->palette().color(QPalette::Window), AppTheme::theme(false).pageBackground);
        QCOMPARE(int(covers().size()), before + 1);
        // kThemeFadeMs minus 20 ms is still inside the fade, so the cover remains.
        clock.advance(KivoVpnApp::kThemeFadeMs - 20);
        QCOMPARE(int(covers().size()), before + 1);
        // The clock has now moved 20 ms past the fade's end. The cover is removed by deferred
        // deletion, so posted DeferredDelete events are run before the count can drop.
        clock.advance(40);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCOMPARE(int(covers().size()), before);
        clock.setManual(false);
        clock.setAnimationsEnabled(false);
    }
};

// Builds the application object that the widgets need and runs every private slot as a test.
QTEST_MAIN(TstRoot)
#include "tst_root.moc"

// Sign-in, the settings' administrator section and the signed-in profile against the
// real Auth and Firestore emulators through the app's own accounts client, with a relay
// in front of each that records requests and injects refusals.
#include "account_services/account_fixture.h"
#include "screens/auth_screen.h"
#include "screens/kivo_vpn_app.h"
#include "screens/payment_dialog.h"
#include "screens/profile_detail_screen.h"
#include "screens/screen_rig.h"
#include "screens/settings_screen.h"
#include "services/auth_service.h"
#include "services/lang_service.h"
#include "services/remote_config_service.h"
#include "support/wait.h"
#include "core/log.h"
#include "widgets/app_shell.h"
#include "widgets/frame_clock.h"
#include "widgets/navigator.h"
#include "widgets/overlay.h"
#include "widgets/pill_button.h"
#include "widgets/snack_bar.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>

using namespace kivo;
using namespace kivo::test;

namespace {

// Passed to QTest::qWaitFor and the QTRY macros, so it counts milliseconds.
constexpr int kSettle = 30000; // the emulators' bound for one step

} // namespace

// Each test builds a fresh rig and root through start(); cleanup tears them down. The emulators
// and relays start once per case in initTestCase and are shared by all tests, which create their
// own accounts.
class TstAccountScreens : public QObject {
    Q_OBJECT

    AccountBackend m_backend;
    // Incremented only by freshEmail.
    int m_serial = 0;
    // The current test's rig, made by start() and reset in cleanup after the root.
    std::unique_ptr<ScreenRig> m_rig;
    // A remote configuration of a test's own, and the services whose client it uses.
    std::unique_ptr<ScreenRig> m_liveRig;
    std::unique_ptr<RemoteConfigService> m_liveConfig;
    // The root window; reset first in cleanup because its services come from the rigs.
    std::unique_ptr<KivoVpnApp> m_root;

    QString freshEmail() { return QStringLiteral("screens%1-%2@example.com").arg(QCoreApplication::applicationPid()).arg(++m_serial); }

    // The app on the emulators, its root shown once the account service has settled;
    // `remoteConfig` stands in for the tree's when given.
    bool start(const QString &lang, const AppConfig &config, RemoteConfigService *remoteConfig = nullptr)
    {
        // A new rig replaces any previous one; config decides which backend the services talk to.
        m_rig = std::make_unique<ScreenRig>(config);
        m_rig->setLanguage(lang);
        ServiceTree &t = m_rig->tree();
        // The backend is started and the remote configuration initialised before the root exists,
        // so the first screens already see the configuration.
        t.startBackend();
        wait(t.remoteConfigService().init());
        ScreenServices base = m_rig->services();
        // Copies each service from the rig except the remote configuration, which remoteConfig
        // replaces when given; the slot before exitApp is passed as nullptr.
        ScreenServices s{base.lang, base.auth, base.marzban, remoteConfig ? *remoteConfig : base.remoteConfig,
                         base.bonus, base.chat, base.devices, base.vpn, base.update, base.payment, nullptr, base.exitApp};
        KivoVpnApp::Options o;
        o.recordSession = [] {};
        m_root = std::make_unique<KivoVpnApp>(s, true, o);
        m_root->resize(400, 800);
        m_root->show();
        // True once the root shows the app proper within kSettle; false on timeout, which callers
        // check with QVERIFY.
        return QTest::qWaitFor([this] { return m_root->shown() == KivoVpnApp::Shown::app; }, kSettle);
    }
    bool start(const QString &lang = QStringLiteral("ru")) { return start(lang, m_backend.config()); }
    // Null when the first page is not the sign-in screen.
    AuthScreen *authScreen() const { return qobject_cast<AuthScreen *>(nav()->first()); }
    Navigator *nav() const { return m_root->shell()->navigator(); }
    QString notice() const { return m_root->shell()->snackBars()->currentText(); }
    AuthService &auth() { return m_rig->tree().authService(); }
    bool signIn(const TestAccount &a)
    {
        wait(auth().signInWithEmail(a.email, kAccountPassword));
        // The sign-in result itself is not checked; success means the service is initialised and
        // has a profile within kSettle.
        return QTest::qWaitFor([this] { return auth().isInitialized() && auth().profile().has_value(); }, kSettle);
    }
    bool accountExists(const TestAccount &a) const
    {
        // Signs in directly against the Auth emulator's REST endpoint with the shared password;
        // status 200 means the account still exists. deleteAccount uses it before and after
        // deletion.
        const QJsonObject body{{"email", a.email}, {"password", kAccountPassword}, {"returnSecureToken", true}};
        return httpSync("POST",
                        QUrl(m_backend.auth.accountsOrigin() + QStringLiteral("/v1/accounts:signInWithPassword?key=") +
                             QString::fromLatin1(kEmulatorApiKey)),
                        QJsonDocument(body).toJson())
                   .status == 200;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Animations off, so screens reach their final state without waiting on frames.
        FrameClock::instance().setAnimationsEnabled(false);
        Log::setConsoleEnabled(false);
        QString error;
        // Starts the emulators and relays once for the whole case; if this fails, QtTest runs none
        // of the tests.
        QVERIFY2(m_backend.start(&error), qPrintable(error));
    }

    void init()
    {
        // Relay rules and recorded requests are per test, so counts such as authRelay.count start
        // from zero.
        m_backend.authRelay.clearFaults();
        m_backend.authRelay.clearRequests();
    }

    void cleanup()
    {
        // Order matters: the root goes before the services it uses, the live configuration before
        // its rig, whose client it uses, and the rig last.
        m_root.reset();
        m_liveConfig.reset();
        m_liveRig.reset();
        if (m_rig)
            QTest::qWaitFor([this] { return m_rig->tree().authService().backgroundTasks() == 0; }, kSettle);
        m_rig.reset();
    }

    void emailAuth_data()
    {
        // Each row names an action that picks e-mail, password and mode, the language, and the
        // notice expected.
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("lang");
        QTest::addColumn<QString>("shown"); // the notice; empty: the home screen replaces sign-in
        QTest::newRow("register") << "register" << "ru" << "";
        QTest::newRow("sign in") << "signIn" << "en" << "";
        QTest::newRow("wrong password, ru") << "wrongPassword" << "ru" << "Неверный пароль";
        QTest::newRow("wrong password, en") << "wrongPassword" << "en" << "Wrong password";
        QTest::newRow("unknown user") << "unknownUser" << "ru" << "Аккаунт не найден";
        QTest::newRow("e-mail already registered") << "registerTaken" << "en" << "Email already registered";
        QTest::newRow("blank password") << "blankPassword" << "ru" << "Заполните все поля";
        QTest::newRow("blank e-mail") << "blankEmail" << "en" << "Please fill all fields";
        QTest::newRow("service unreachable") << "unreachable" << "ru"
                                             << "Нет подключения к серверу. Включите VPN или проверьте интернет.";
    }

    void emailAuth()
    {
        QFETCH(QString, action);
        QFETCH(QString, lang);
        QFETCH(QString, shown);
        AppConfig config = m_backend.config();
        // A loopback port from freeLoopbackPort, on which nothing is expected to listen, so
        // accounts requests cannot connect.
        if (action == QLatin1String("unreachable"))
            config.accountsOrigin = QStringLiteral("http://127.0.0.1:%1").arg(freeLoopbackPort());
        QVERIFY(start(lang, config));
        AuthScreen *s = authScreen();
        QVERIFY(s);
        // Every row has an existing account; rows that need an unknown or new address replace the
        // e-mail.
        const TestAccount existing = m_backend.signUp();
        QString email = existing.email;
        QString password = kAccountPassword;
        // register and unknownUser both take a fresh address; they differ only in that register
        // switches to sign-up below.
        if (action == QLatin1String("register"))
            email = freshEmail();
        else if (action == QLatin1String("wrongPassword"))
            password = QStringLiteral("not-the-password");
        else if (action == QLatin1String("unknownUser"))
            email = freshEmail();
        else if (action == QLatin1String("blankPassword"))
            password = QStringLiteral("   ");
        else if (action == QLatin1String("blankEmail"))
            email = QStringLiteral(" ");
        // The e-mail is padded with a space on each side, so each row also checks trimming: the
        // success path compares the stored e-mail with the unpadded one, and blank e-mail ends up
        // as three spaces.
        child<QLineEdit>(s, QStringLiteral("emailField"))->setText(QStringLiteral(" ") + email + QStringLiteral(" "));
        child<QLineEdit>(s, QStringLiteral("passwordField"))->setText(password);
        // Both register and registerTaken start with "register", so both switch to sign-up.
        if (action.startsWith(QLatin1String("register")))
            QTest::mouseClick(child<PillButton>(s, QStringLiteral("modeToggle")), Qt::LeftButton);
        // The agreement is ticked in every row before the main button is clicked.
        QTest::mouseClick(child<QAbstractButton>(s, QStringLiteral("agreeBox")), Qt::LeftButton);
        // Requests made during setup are dropped, so the count checked for blank rows covers only
        // the click.
        m_backend.authRelay.clearRequests();
        QTest::mouseClick(child<PillButton>(s, QStringLiteral("mainButton")), Qt::LeftButton);

        if (shown.isEmpty()) {
            // Loading must be on right after the click, before any answer arrives.
            QVERIFY(s->isLoading());
            QTRY_VERIFY_WITH_TIMEOUT(nav()->first()->objectName() == QLatin1String("homeScreen"), kSettle);
            QCOMPARE(auth().email(), std::optional<QString>(email));
            // The user's document must also appear under users/<uid> in the database.
            QTRY_VERIFY_WITH_TIMEOUT(m_backend.ownerGet(QStringLiteral("users/") + *auth().uid()).has_value(), kSettle);
            return;
        }
        // Failure rows: the expected notice, loading ended, sign-in still the first page, no user,
        // and the password left as typed.
        QTRY_COMPARE_WITH_TIMEOUT(notice(), shown, kSettle);
        QTRY_VERIFY_WITH_TIMEOUT(!s->isLoading(), kSettle);
        QCOMPARE(nav()->first(), s);
        QVERIFY(!auth().uid());
        QCOMPARE(child<QLineEdit>(s, QStringLiteral("passwordField"))->text(), password);
        // Blank fields must be refused before any accounts request reaches the relay.
        if (action.startsWith(QLatin1String("blank")))
            QCOMPARE(m_backend.authRelay.count(QStringLiteral("accounts:")), 0);
    }

    // Skip while the sign-in request runs: guest mode at once, the home screen replaces
    // sign-in, and the request still ends in the signed-in user.
    void skipWhileSigningIn()
    {
        QVERIFY(start());
        AuthScreen *s = authScreen();
        const TestAccount a = m_backend.signUp();
        child<QLineEdit>(s, QStringLiteral("emailField"))->setText(a.email);
        child<QLineEdit>(s, QStringLiteral("passwordField"))->setText(kAccountPassword);
        QTest::mouseClick(child<QAbstractButton>(s, QStringLiteral("agreeBox")), Qt::LeftButton);
        QTest::mouseClick(child<PillButton>(s, QStringLiteral("mainButton")), Qt::LeftButton);
        QVERIFY(s->isLoading());
        // While the request is out, skip and the mode toggle stay enabled.
        QVERIFY(child<PillButton>(s, QStringLiteral("skipButton"))->isEnabled());
        QVERIFY(child<PillButton>(s, QStringLiteral("modeToggle"))->isEnabled());
        // QPointer turns null when the screen is deleted, which is how its replacement is
        // observed.
        QPointer<AuthScreen> screen(s);
        QTest::mouseClick(child<PillButton>(s, QStringLiteral("skipButton")), Qt::LeftButton);
        // Guest mode and the home page are checked right after the click, without waiting.
        QVERIFY(auth().isGuest());
        QCOMPARE(nav()->first()->objectName(), QStringLiteral("homeScreen"));
        QTRY_VERIFY_WITH_TIMEOUT(!screen, kSettle);
        // The request still completes, and the service ends up with this account's uid.
        QTRY_VERIFY_WITH_TIMEOUT(auth().uid() == std::optional<QString>(a.uid), kSettle);
    }

    void passwordReset_data()
    {
        QTest::addColumn<bool>("withEmail");
        // The agreement is never ticked in this test, so the reset does not depend on it.
        QTest::newRow("with an e-mail, agreement unticked") << true;
        QTest::newRow("without an e-mail") << false;
    }

    void passwordReset()
    {
        QFETCH(bool, withEmail);
        QVERIFY(start());
        AuthScreen *s = authScreen();
        const TestAccount a = m_backend.signUp();
        if (withEmail)
            child<QLineEdit>(s, QStringLiteral("emailField"))->setText(a.email);
        m_backend.authRelay.clearRequests();
        QTest::mouseClick(child<PillButton>(s, QStringLiteral("forgotPassword")), Qt::LeftButton);
        if (!withEmail) {
            // No e-mail: the Russian notice at once and no sendOobCode request.
            QCOMPARE(notice(), QStringLiteral("Введите Email для сброса"));
            QCOMPARE(m_backend.authRelay.count(QStringLiteral("accounts:sendOobCode")), 0);
            return;
        }
        QTRY_COMPARE_WITH_TIMEOUT(notice(), QStringLiteral("Ссылка для сброса отправлена"), kSettle);
        // The Auth emulator holds exactly one reset code for the address, and loading is over.
        QCOMPARE(m_backend.auth.oobCodes(a.email, QStringLiteral("PASSWORD_RESET")).size(), 1);
        QVERIFY(!s->isLoading());
    }

    // A screen that goes while its request is out: the answer the relay held back resumes
    // nothing of it, so no notice tells of the sent mail.
    void screenGoneWhileItsRequestIsOut_data()
    {
        QTest::addColumn<bool>("signedIn");
        QTest::newRow("sign-in screen, replaced by a skip") << false;
        QTest::newRow("profile, left") << true;
    }
    void screenGoneWhileItsRequestIsOut()
    {
        QFETCH(bool, signedIn);
        const TestAccount a = m_backend.signUp();
        QVERIFY(start());
        FaultRelay::Fault hold;
        hold.pathContains = QStringLiteral("accounts:sendOobCode");
        // The relay holds requests whose path contains sendOobCode until release().
        hold.action = FaultRelay::Action::Hold;
        m_backend.authRelay.addFault(hold);
        QPointer<Page> screen;
        if (!signedIn) {
            AuthScreen *s = authScreen();
            screen = s;
            child<QLineEdit>(s, QStringLiteral("emailField"))->setText(a.email);
            QTest::mouseClick(child<PillButton>(s, QStringLiteral("forgotPassword")), Qt::LeftButton);
            // Waits until the relay has the request, so the screen goes while it is out.
            QTRY_COMPARE_WITH_TIMEOUT(m_backend.authRelay.count(hold.pathContains), 1, kSettle);
            QTest::mouseClick(child<QAbstractButton>(s, QStringLiteral("agreeBox")), Qt::LeftButton);
            QTest::mouseClick(child<PillButton>(s, QStringLiteral("skipButton")), Qt::LeftButton);
        } else {
            QVERIFY(signIn(a));
            QTRY_COMPARE(nav()->first()->objectName(), QStringLiteral("homeScreen"));
            auto *profile = new ProfileDetailScreen(m_root->services());
            nav()->push(profile);
            screen = profile;
            QTest::mouseClick(child<PillButton>(profile, QStringLiteral("resetPasswordButton")), Qt::LeftButton);
            QTRY_COMPARE_WITH_TIMEOUT(m_backend.authRelay.count(hold.pathContains), 1, kSettle);
            // Popping the profile removes the page whose request is held.
            nav()->pop();
        }
        // The held answer is released only after the screen is deleted.
        QTRY_VERIFY_WITH_TIMEOUT(!screen, kSettle);
        m_backend.authRelay.release();
        // A second mail through the same accounts client: its answer comes after the held one.
        wait(auth().resetPassword(a.email));
        // Neither a current notice nor a pending one remains.
        QCOMPARE(notice(), QString());
        QCOMPARE(m_root->shell()->snackBars()->pending(), 0);
    }

    void adminSection_data()
    {
        QTest::addColumn<QString>("who");
        QTest::addColumn<bool>("shown");
        QTest::newRow("administrator") << "admin" << true;
        QTest::newRow("another user") << "user" << false;
        QTest::newRow("guest") << "guest" << false;
        // emptyList: the public configuration's admins array has no entries and nobody is made
        // administrator.
        QTest::newRow("empty list") << "emptyList" << false;
    }

    void adminSection()
    {
        QFETCH(QString, who);
        QFETCH(bool, shown);
        const TestAccount a = m_backend.signUp();
        const TestAccount other = m_backend.signUp();
        if (who == QLatin1String("emptyList"))
            m_backend.functions.setPublicConfig({{"free_limit_gb", 10}, {"is_maintenance", false}, {"admins", QJsonArray()}});
        else
            m_backend.makeAdmin(who == QLatin1String("admin") ? a.uid : other.uid);
        QVERIFY(start());
        if (who == QLatin1String("guest"))
            auth().skip();
        else
            QVERIFY(signIn(a));
        auto *settings = new SettingsScreen(m_root->services());
        nav()->push(settings);
        // isHidden reads the section's own hidden flag, so the check does not depend on whether
        // the window shows the page yet.
        QCOMPARE(!child<QWidget>(settings, QStringLiteral("adminSection"))->isHidden(), shown);
        QCOMPARE(!child<QWidget>(settings, QStringLiteral("adminSectionHeader"))->isHidden(), shown);
    }

    // The user's id joins the administrators while the page is open: the section shows
    // from the next refresh of the remote configuration.
    void adminSectionFollowsTheList()
    {
        const TestAccount a = m_backend.signUp();
        m_backend.functions.setPublicConfig({{"free_limit_gb", 10}, {"is_maintenance", false}, {"admins", QJsonArray()}});
        // The default rig is dropped before the live one is built.
        m_rig.reset();
        AppConfig config = m_backend.config();
        // A remote configuration of its own that refreshes quickly, on the same backend.
        // (Its client lives as long as it: the rig goes only after it.)
        m_liveRig = std::make_unique<ScreenRig>(config);
        m_liveRig->tree().startBackend();
        // Its own RemoteConfigService on the live tree's client, with a 100 ms interval.
        m_liveConfig = std::make_unique<RemoteConfigService>(&m_liveRig->tree().appDio(), nullptr,
                                                             std::chrono::milliseconds(100));
        QVERIFY(wait(m_liveConfig->init()));
        // start() puts it in place of the rig's configuration in the root's services.
        QVERIFY(start(QStringLiteral("ru"), config, m_liveConfig.get()));
        QVERIFY(signIn(a));
        auto *settings = new SettingsScreen(m_root->services());
        nav()->push(settings);
        // Hidden at first, since the admins list is empty.
        QVERIFY(child<QWidget>(settings, QStringLiteral("adminSection"))->isHidden());
        m_backend.makeAdmin(a.uid);
        // Shows without reopening the page once a refresh sees the new list.
        QTRY_VERIFY_WITH_TIMEOUT(!child<QWidget>(settings, QStringLiteral("adminSection"))->isHidden(), kSettle);
    }

    void signedInProfile()
    {
        const TestAccount a = m_backend.signUp();
        QVERIFY(start(QStringLiteral("en")));
        QVERIFY(signIn(a));
        QTRY_COMPARE(nav()->first()->objectName(), QStringLiteral("homeScreen"));
        auto *profile = new ProfileDetailScreen(m_root->services());
        nav()->push(profile);
        // Signed in: the name is the e-mail, the guest card is hidden and the info card shown.
        QCOMPARE(child<QLabel>(profile, QStringLiteral("profileName"))->text(), a.email);
        QVERIFY(!child<QWidget>(profile, QStringLiteral("guestCard"))->isVisible());
        QVERIFY(child<QWidget>(profile, QStringLiteral("infoCard"))->isVisible());
        QCOMPARE(child<QAbstractButton>(profile, QStringLiteral("uidValue"))->text(), a.uid);
        // Button text and expiry row follow whatever premium state the service reports, so the
        // test holds either way.
        QCOMPARE(child<PillButton>(profile, QStringLiteral("payButton"))->text(),
                 auth().hasPremiumAccess() ? QStringLiteral("RENEW SUBSCRIPTION") : QStringLiteral("BUY PREMIUM"));
        QCOMPARE(child<QWidget>(profile, QStringLiteral("expiresRow"))->isVisible(), auth().premiumUntilFormatted().has_value());

        // Cleared first, so the comparison shows the click copied the uid.
        QGuiApplication::clipboard()->clear();
        QTest::mouseClick(child<QAbstractButton>(profile, QStringLiteral("uidValue")), Qt::LeftButton);
        QCOMPARE(QGuiApplication::clipboard()->text(), a.uid);
        QCOMPARE(notice(), QStringLiteral("ID copied"));

        QTest::mouseClick(child<PillButton>(profile, QStringLiteral("resetPasswordButton")), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(notice(), QStringLiteral("Reset link sent to your email"), kSettle);
        // One reset code for this account.
        QCOMPARE(m_backend.auth.oobCodes(a.email, QStringLiteral("PASSWORD_RESET")).size(), 1);

        // The payment dialog in its profile variant, over the window.
        QTest::mouseClick(child<PillButton>(profile, QStringLiteral("payButton")), Qt::LeftButton);
        // The overlay host is looked up from the profile widget.
        OverlayHost *overlays = OverlayHost::of(profile);
        QCOMPARE(overlays->count(), 1);
        auto *dialog = overlays->top()->findChild<PaymentDialog *>(QStringLiteral("paymentDialog"));
        QVERIFY(dialog);
        QCOMPARE(dialog->variant(), PaymentDialog::Variant::profile);
        // Dismissed so no overlay is left when cleanup runs.
        dialog->dismiss();
    }

    // Delete asks first; a refused deletion leaves the page and the dialog; the page
    // goes back to the first one only once the account is gone.
    void deleteAccount()
    {
        const TestAccount a = m_backend.signUp();
        QVERIFY(start());
        QVERIFY(signIn(a));
        QTRY_COMPARE(nav()->first()->objectName(), QStringLiteral("homeScreen"));
        nav()->push(new SettingsScreen(m_root->services()));
        auto *profile = new ProfileDetailScreen(m_root->services());
        nav()->push(profile);
        OverlayHost *overlays = m_root->shell()->overlays();

        QTest::mouseClick(child<PillButton>(profile, QStringLiteral("deleteAccountButton")), Qt::LeftButton);
        // The first click only opens the confirmation dialog.
        QCOMPARE(overlays->count(), 1);
        QCOMPARE(child<QLabel>(overlays->top(), QStringLiteral("deleteDialogTitle"))->text(), QStringLiteral("Удалить аккаунт?"));
        // Opened in Russian, it keeps its language.
        m_rig->setLanguage(QStringLiteral("en"));
        QCOMPARE(child<QLabel>(overlays->top(), QStringLiteral("deleteDialogTitle"))->text(), QStringLiteral("Удалить аккаунт?"));
        QTest::mouseClick(child<PillButton>(overlays->top(), QStringLiteral("deleteCancel")), Qt::LeftButton);
        QTRY_COMPARE(overlays->count(), 0);
        // Cancel leaves the account in place.
        QVERIFY(accountExists(a));

        // The relay answers accounts:delete with a 400 error; the later confirm does delete the
        // account, so this answer covers the first request only.
        m_backend.authRelay.respond(QStringLiteral("accounts:delete"), 400,
                                    R"({"error":{"code":400,"message":"TOO_MANY_ATTEMPTS_TRY_LATER"}})");
        QTest::mouseClick(child<PillButton>(profile, QStringLiteral("deleteAccountButton")), Qt::LeftButton);
        auto *confirm = child<PillButton>(overlays->top(), QStringLiteral("deleteConfirm"));
        QCOMPARE(confirm->text(), QStringLiteral("DELETE"));
        QTest::mouseClick(confirm, Qt::LeftButton);
        // Waits for the refused request and for the button to stop being busy before checking what
        // the refusal left.
        QTRY_VERIFY_WITH_TIMEOUT(m_backend.authRelay.count(QStringLiteral("accounts:delete")) == 1 && !confirm->isBusy(), kSettle);
        QCOMPARE(overlays->count(), 1);
        // Three pages: home, settings and profile.
        QCOMPARE(nav()->depth(), 3);
        QVERIFY(notice().isEmpty());
        QVERIFY(accountExists(a));

        // The same dialog's confirm, now answered by the emulator.
        QTest::mouseClick(confirm, Qt::LeftButton);
        // Back to a single page once deleted; the account and its users document are gone.
        QTRY_COMPARE_WITH_TIMEOUT(nav()->depth(), 1, kSettle);
        QVERIFY(!accountExists(a));
        QVERIFY(!m_backend.ownerGet(QStringLiteral("users/") + a.uid));
        QTRY_COMPARE(overlays->count(), 0);
        // Without an account, the first page becomes the sign-in screen.
        QTRY_COMPARE(nav()->first()->objectName(), QStringLiteral("authScreen"));
    }
};

// QTEST_MAIN supplies main; the moc include builds the Q_OBJECT class defined in this file.
QTEST_MAIN(TstAccountScreens)
#include "tst_account_screens.moc"

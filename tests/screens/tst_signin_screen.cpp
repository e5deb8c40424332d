// The sign-in screen offline: what a failure notice shows, the agreement gating the main
// button and skip (and nothing else), the language tabs re-texting the open screen, the
// mode toggle, the terms link, and the entrance on a stepped frame clock.
#include "screens/auth_screen.h"
#include "screens/kivo_vpn_app.h"
#include "screens/screen_rig.h"
#include "services/auth_service.h"
#include "services/lang_service.h"
#include "widgets/app_shell.h"
#include "widgets/frame_clock.h"
#include "widgets/navigator.h"
#include "widgets/pill_button.h"
#include "widgets/snack_bar.h"

#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

using namespace kivo;

namespace {

KivoVpnApp::State ready(const QString &locale)
{
    KivoVpnApp::State s;
    s.configLoaded = true;
    s.langLoaded = true;
    s.authInitialized = true;
    s.locale = locale;
    return s;
}

using test::child;

} // namespace

class TstSigninScreen : public QObject {
    Q_OBJECT

    std::unique_ptr<test::ScreenRig> m_rig;
    std::unique_ptr<KivoVpnApp> m_root;

    // open() builds a fresh rig in the given language and a root over that rig's services, with
    // session recording replaced by a no-op. It applies the ready state and shows the root, then
    // returns the navigator's first screen cast to AuthScreen.
    AuthScreen *open(const QString &lang = QStringLiteral("ru"))
    {
        m_rig = std::make_unique<test::ScreenRig>();
        m_rig->setLanguage(lang);
        KivoVpnApp::Options o;
        o.recordSession = [] {};
        m_root = std::make_unique<KivoVpnApp>(m_rig->services(), true, o);
        // A fixed size keeps the layout, and so the tab pixels grabbed in currentTabIsFilled, the
        // same from run to run.
        m_root->resize(400, 800);
        m_root->apply(ready(lang));
        m_root->show();
        return static_cast<AuthScreen *>(m_root->shell()->navigator()->first());
    }
    // Reads the snack bar's current text, so an empty string means no failure notice was raised.
    QString notice() const { return m_root->shell()->snackBars()->currentText(); }

private Q_SLOTS:
    // Animations stay off for the whole case, so each screen comes up in its final state. Only
    // entranceOnTheFrameClock turns them on, and it turns them off again before it ends.
    void initTestCase() { FrameClock::instance().setAnimationsEnabled(false); }
    void cleanup()
    {
        // The root goes first because it was built over the rig's services.
        m_root.reset();
        m_rig.reset();
    }

    // These rows pin down shownError: it keeps the text after the last ']' with blanks trimmed, or
    // the whole message when there is no ']'. A lone '[' does not count as a bracket.
    void shownError_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("shown");
        QTest::newRow("code and message") << "[code] msg" << "msg";
        QTest::newRow("the last bracket counts, blanks trimmed") << "a]b]c " << "c";
        QTest::newRow("bracket at the end: nothing") << "x]" << "";
        QTest::newRow("no bracket: whole text") << "Неверный пароль" << "Неверный пароль";
        QTest::newRow("an opening bracket alone: whole text") << "[half" << "[half";
    }

    void shownError()
    {
        QFETCH(QString, message);
        QFETCH(QString, shown);
        QCOMPARE(AuthScreen::shownError(message), shown);
    }

    // Unticked, the main button and skip are off; the tabs, the toggle, the reset link and
    // the terms link all work.
    void agreementGatesOnlyMainButtonAndSkip()
    {
        AuthScreen *s = open();
        auto *main = child<PillButton>(s, "mainButton");
        auto *skip = child<PillButton>(s, "skipButton");
        QVERIFY(!main->isEnabled());
        QVERIFY(!skip->isEnabled());
        // Clicking the disabled skip must leave the session as a non-guest.
        QTest::mouseClick(skip, Qt::LeftButton);
        QVERIFY(!m_rig->tree().authService().isGuest());
        child<QLineEdit>(s, "emailField")->setText(QStringLiteral("a@example.com"));
        child<QLineEdit>(s, "passwordField")->setText(QStringLiteral("pw"));
        // With both fields filled, Return would submit. While the box is unticked, nothing starts
        // loading and no notice appears.
        QTest::keyClick(child<QLineEdit>(s, "passwordField"), Qt::Key_Return);
        QVERIFY(!s->isLoading());
        QVERIFY(notice().isEmpty());

        // The mode toggle still works while unticked, and two clicks bring it back to sign-in.
        QTest::mouseClick(child<PillButton>(s, "modeToggle"), Qt::LeftButton);
        QVERIFY(!s->isLogin());
        QTest::mouseClick(child<PillButton>(s, "modeToggle"), Qt::LeftButton);
        QVERIFY(s->isLogin());
        // The label's linkActivated signal is emitted directly with "terms". The terms screen is
        // pushed over the sign-in, so the depth becomes 2.
        Q_EMIT child<QLabel>(s, "agreeText")->linkActivated(QStringLiteral("terms"));
        Navigator *nav = m_root->shell()->navigator();
        QCOMPARE(nav->depth(), 2);
        QCOMPARE(nav->current()->objectName(), QStringLiteral("tosScreen"));
        // Popping puts the sign-in back on top before its language tab is clicked.
        nav->pop();
        QTest::mouseClick(child<QAbstractButton>(s, "langEn"), Qt::LeftButton);
        // QTRY polls for the value, because the locale may change only after the click returns.
        QTRY_COMPARE(m_rig->tree().langService().locale(), QStringLiteral("en"));

        // Ticking the box enables both buttons, and skip then makes the session a guest.
        QTest::mouseClick(child<QAbstractButton>(s, "agreeBox"), Qt::LeftButton);
        QVERIFY(s->agreedToTerms());
        QVERIFY(main->isEnabled());
        QVERIFY(skip->isEnabled());
        QTest::mouseClick(skip, Qt::LeftButton);
        QVERIFY(m_rig->tree().authService().isGuest());
    }

    void texts_data()
    {
        QTest::addColumn<QString>("lang");
        QTest::addColumn<bool>("login");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("toggle");
        QTest::addColumn<bool>("forgot");
        QTest::newRow("ru, sign-in") << "ru" << true << "С возвращением" << "ВОЙТИ" << "Нет аккаунта? Зарегистрируйтесь" << true;
        QTest::newRow("ru, registration") << "ru" << false << "Регистрация" << "СОХРАНИТЬ" << "Уже есть аккаунт? Войдите" << false;
        QTest::newRow("en, sign-in") << "en" << true << "Welcome Back" << "LOG IN" << "Don't have an account? Sign Up" << true;
        QTest::newRow("en, registration") << "en" << false << "Create Account" << "SIGN UP" << "Already have an account? Log In" << false;
    }

    // The tabs switch the language of the screen that is open, in either mode; typed
    // text stays.
    void texts()
    {
        QFETCH(QString, lang);
        QFETCH(bool, login);
        QFETCH(QString, title);
        QFETCH(QString, button);
        QFETCH(QString, toggle);
        QFETCH(bool, forgot);
        // The screen opens in the other language so the tab click is a real switch. For example,
        // the row "en, sign-in" opens in ru and then clicks langEn.
        const QString other = lang == QLatin1String("ru") ? QStringLiteral("en") : QStringLiteral("ru");
        AuthScreen *s = open(other);
        child<QLineEdit>(s, "emailField")->setText(QStringLiteral("typed@example.com"));
        // Registration rows change mode before the language, so the new texts are checked in that
        // mode.
        if (!login)
            QTest::mouseClick(child<PillButton>(s, "modeToggle"), Qt::LeftButton);
        QTest::mouseClick(child<QAbstractButton>(s, lang == QLatin1String("ru") ? "langRu" : "langEn"), Qt::LeftButton);
        QTRY_COMPARE(child<QLabel>(s, "authTitle")->text(), title);
        QCOMPARE(child<PillButton>(s, "mainButton")->text(), button);
        QCOMPARE(child<PillButton>(s, "modeToggle")->text(), toggle);
        // Per the rows, forgot-password is visible only in sign-in mode.
        QCOMPARE(child<PillButton>(s, "forgotPassword")->isVisible(), forgot);
        // The typed address must survive the switch, and the password keeps its hidden echo.
        QCOMPARE(child<QLineEdit>(s, "emailField")->text(), QStringLiteral("typed@example.com"));
        QCOMPARE(child<QLineEdit>(s, "passwordField")->placeholderText(),
                 lang == QLatin1String("ru") ? QStringLiteral("Пароль") : QStringLiteral("Password"));
        QCOMPARE(child<QLineEdit>(s, "passwordField")->echoMode(), QLineEdit::Password);
        QVERIFY(child<QLabel>(s, "agreeText")->text().contains(
            lang == QLatin1String("ru") ? QStringLiteral("пользовательское соглашение") : QStringLiteral("terms of service")));
    }

    // The current language's tab is filled in the primary colour.
    void currentTabIsFilled()
    {
        AuthScreen *s = open(QStringLiteral("en"));
        const QImage en = child<QWidget>(s, "langEn")->grab().toImage();
        const QImage ru = child<QWidget>(s, "langRu")->grab().toImage();
        // One pixel, 6 in from the left at half height, stands for each tab's fill. The en tab
        // must match the primary colour, and the ru tab must not.
        QCOMPARE(QColor(en.pixel(6, en.height() / 2)), QColor(0x7C, 0x6F, 0xFF));
        QVERIFY(QColor(ru.pixel(6, ru.height() / 2)) != QColor(0x7C, 0x6F, 0xFF));
    }

    // The parts come in on the frame clock, then stand without effects.
    void entranceOnTheFrameClock()
    {
        FrameClock &clock = FrameClock::instance();
        // Both settings are made before open(), so the entrance starts at clock time zero and only
        // advance() moves it.
        clock.setAnimationsEnabled(true);
        clock.setManual(true);
        AuthScreen *s = open();
        auto *skip = child<PillButton>(s, "skipButton");
        auto *effect = qobject_cast<QGraphicsOpacityEffect *>(skip->graphicsEffect());
        QVERIFY(effect);
        QCOMPARE(effect->opacity(), 0.0);
        // At 600 ms skip is only starting, so it is still transparent. 250 ms more lands it
        // partway through the fade.
        clock.advance(600); // skip starts at 600 ms
        QCOMPARE(effect->opacity(), 0.0);
        clock.advance(250);
        QVERIFY(effect->opacity() > 0.0 && effect->opacity() < 1.0);
        // Advancing by a whole entrance length takes every part past its end, after which each
        // effect is removed.
        clock.advance(AuthScreen::kEntranceMs);
        QVERIFY(!skip->graphicsEffect());
        QVERIFY(!child<QWidget>(s, "authTitle")->graphicsEffect());
        // Restoring the clock keeps later tests on the disabled-animation setup from initTestCase.
        clock.setManual(false);
        clock.setAnimationsEnabled(false);
    }
};

// Generates main, which creates the application and runs each private slot, once for every row of
// its _data function.
QTEST_MAIN(TstSigninScreen)
#include "tst_signin_screen.moc"

// The home screen for a signed-in user against the real Auth and Firestore emulators: the
// verification page (and no promotion) while the address is unverified, the admin entry,
// the daily-bonus card while a claim is possible, the congratulation, the card gone after
// the claim, and the notices of a second claim and of a database out of reach.
#include "account_services/account_fixture.h"
#include "core/log.h"
#include "screens/bonus_dialog.h"
#include "screens/home_screen.h"
#include "screens/screen_rig.h"
#include "services/bonus_service.h"
#include "theme/app_theme.h"
#include "widgets/app_shell.h"
#include "widgets/frame_clock.h"
#include "widgets/navigator.h"
#include "widgets/overlay.h"
#include "widgets/snack_bar.h"

#include <QJsonDocument>
#include <QLabel>
#include <QTest>

using namespace kivo;
using namespace kivo::test;

class TestHomeBonus : public QObject {
    Q_OBJECT
    ScreenRig m_rig;
    AccountBackend m_backend;
    QTemporaryDir m_dir;
    TestAccount m_user;
    std::unique_ptr<TestApp> m_app;
    std::unique_ptr<BonusService> m_bonus;
    std::unique_ptr<AppShell> m_shell;
    HomeScreen *m_home = nullptr;

    template <typename T>
    T *find(const QString &name) const { return m_shell->findChild<T *>(name); }
    QString notice() const { return m_shell->snackBars()->currentText(); }

private Q_SLOTS:
    void initTestCase()
    {
        Log::setConsoleEnabled(false);
        AppTheme::prepareApplication();
        FrameClock::instance().setAnimationsEnabled(false);
        QString error;
        QVERIFY2(m_backend.start(&error), qPrintable(error));
        m_user = m_backend.signUp();
        // In the remote list "admins" before the app reads its configuration.
        m_backend.makeAdmin(m_user.uid);
        m_app = std::make_unique<TestApp>(m_backend.config(), writeMachineId(m_dir, "machine-id", "5d6e7f8091a2b3c4d5e6f708192a3b4c"));
        QVERIFY(m_app->signIn(m_user));
        m_bonus = std::make_unique<BonusService>(m_app->auth.get(), &m_app->database);
        m_rig.setLanguage(QStringLiteral("en"));
        const ScreenServices rig = m_rig.services();
        const ScreenServices services{rig.lang, *m_app->auth, rig.marzban, m_app->remoteConfig, *m_bonus, rig.chat,
                                      rig.devices, rig.vpn, rig.update, rig.payment, nullptr, {}};
        m_shell = std::make_unique<AppShell>();
        AppTheme::apply(m_shell.get(), AppTheme::theme(true));
        m_home = new HomeScreen(services);
        m_shell->navigator()->push(m_home);
        m_shell->resize(400, 800);
        m_shell->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_shell.get()));
    }
    void cleanupTestCase()
    {
        m_shell.reset();
        m_bonus.reset();
        m_app.reset();
    }

    // A new account's address is not verified: the home shows only the verification
    // page until the reloaded account says otherwise.
    void verificationPage()
    {
        QVERIFY(find<QWidget>(QStringLiteral("verifyEmailPage"))->isVisible());
        QVERIFY(!find<QWidget>(QStringLiteral("homeList"))->isVisible());
        // The promotion's moment passes while the address is unverified: no sheet, now or later.
        QTest::qWait(HomeScreen::kPromotionDelayMs + 500);
        QVERIFY(!m_home->promoShown());
        const QUrl update(m_backend.auth.accountsOrigin() +
                          QStringLiteral("/v1/projects/%1/accounts:update").arg(QLatin1String(kEmulatorProject)));
        const QJsonObject body{{"localId", m_user.uid}, {"emailVerified", true}};
        const SyncAnswer a = httpSync("POST", update, QJsonDocument(body).toJson(QJsonDocument::Compact),
                                      {{"Authorization", "Bearer owner"}, {"Content-Type", "application/json"}});
        QCOMPARE(a.status, 200);
        QTest::mouseClick(find<QWidget>(QStringLiteral("verifyButton")), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(find<QWidget>(QStringLiteral("homeList"))->isVisible(), 20000);
        QVERIFY(!find<QWidget>(QStringLiteral("verifyEmailPage"))->isVisible());
        // An administrator of the remote list sees the admin chat entry.
        QVERIFY(find<QWidget>(QStringLiteral("adminChatButton"))->isVisible());
        QVERIFY(!m_home->promoShown());
        QVERIFY(!find<QWidget>(QStringLiteral("promotionSheet")));
    }

    void claimFromTheCard()
    {
        QTRY_COMPARE_WITH_TIMEOUT(m_home->bonusAvailable(), std::optional<bool>(true), 20000);
        auto *card = find<QWidget>(QStringLiteral("bonusCard"));
        QVERIFY(card->isVisible());
        QTest::mouseClick(card, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(find<BonusDialog>(QStringLiteral("bonusDialog")), 20000);
        const QString text = find<QLabel>(QStringLiteral("bonusText"))->text();
        QVERIFY2(text.startsWith(QStringLiteral("You received ")) && text.endsWith(QStringLiteral(" MB bonus traffic!")),
                 qPrintable(text));
        // Claimed: the service notified, the screen asked again, the card goes.
        QTRY_COMPARE_WITH_TIMEOUT(m_home->bonusAvailable(), std::optional<bool>(false), 20000);
        QVERIFY(!card->isVisible());
        QTest::mouseClick(find<QWidget>(QStringLiteral("bonusOk")), Qt::LeftButton);
        QTRY_VERIFY(!find<BonusDialog>(QStringLiteral("bonusDialog")));
    }

    void secondClaimIsRefused()
    {
        m_home->showBonusDialog();
        QTRY_COMPARE_WITH_TIMEOUT(notice(), QStringLiteral("Already claimed today"), 20000);
        QVERIFY(!find<BonusDialog>(QStringLiteral("bonusDialog")));
    }

    void databaseOutOfReach()
    {
        m_shell->snackBars()->clear();
        m_backend.ownerDelete(QStringLiteral("users/") + m_user.uid + QStringLiteral("/bonuses/daily"));
        FaultRelay::Fault cut;
        cut.action = FaultRelay::Action::Close;
        cut.times = -1;
        m_backend.dbRelay.addFault(cut);
        m_home->showBonusDialog();
        QTRY_COMPARE_WITH_TIMEOUT(notice(), QStringLiteral("Unable to claim the bonus"), 60000);
        m_backend.dbRelay.clearFaults();
        QTRY_VERIFY_WITH_TIMEOUT(!m_bonus->isBusy(), 20000);
    }
};

QTEST_MAIN(TestHomeBonus)
#include "tst_home_bonus.moc"

// The devices screen on the real Auth and Firestore emulators (with the project's rules):
// this device's card and another's, signing another device out, the date format and the
// icon for each system.
#include "backend/firestore_values.h"
#include "core/log.h"
#include "platform/device_info.h"
#include "screens/devices_screen.h"
#include "screens/online_rig.h"
#include "services/device_service.h"
#include "theme/app_theme.h"
#include "support/wait.h"
#include "widgets/card.h"
#include "widgets/elided_label.h"
#include "widgets/frame_clock.h"
#include "widgets/material_icon.h"
#include "widgets/overlay.h"

#include <QAbstractButton>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>

using namespace kivo;
using namespace kivo::test;

namespace {

// Border colour expected at the top-centre pixel of a card for a device other than this one;
// thisAndAnotherDevice compares borderAt against it, while this device's card is compared against
// Palette::primary.
const QRgb kDim = 0xFF26263A;

// Matches cards by their "sessionId" property, which holds the session document id. Returns
// nullptr when no card carries that id, for example after that document is deleted and the list is
// reloaded.
QWidget *cardOf(const DevicesScreen *screen, const QString &id)
{
    for (QWidget *card : screen->findChildren<QWidget *>(QStringLiteral("deviceCard")))
        if (card->property("sessionId").toString() == id)
            return card;
    return nullptr;
}

// Counts every descendant named "deviceCard". open polls this until it equals the number of seeded
// documents.
int cardCount(const DevicesScreen *screen)
{
    return int(screen->findChildren<QWidget *>(QStringLiteral("deviceCard")).size());
}

} // namespace

// One emulator backend, one signed-in user and one app are shared by every test function. init
// empties the user's sessions collection so that each test sees only the devices it seeds itself.
class TstDevicesScreen : public QObject {
    Q_OBJECT
    AccountBackend m_backend;
    TestAccount m_user;
    std::unique_ptr<OnlineApp> m_app;
    // Id of this machine, which is also the session document id that marks a card as this device.
    // Seeding under this id makes that card show the badge and accent border.
    QString m_thisId;

    QString sessions() const { return QStringLiteral("users/") + m_user.uid + QStringLiteral("/sessions"); }
    // Reads the collection with owner rights, past the app's own service, and keeps the last path
    // segment of each document name, so ".../sessions/other" gives "other".
    QStringList storedIds() const
    {
        QStringList ids;
        for (const QJsonObject &d : m_backend.ownerList(sessions()))
            ids << d.value("name").toString().section('/', -1);
        return ids;
    }
    // Writes to a fixed document id with the three fields the screen shows. A failed write is
    // recorded by QVERIFY, which returns from this helper only, so the calling test goes on.
    void seed(const QString &id, const QString &name, const QString &os, const QDateTime &lastActive)
    {
        QVERIFY(m_backend.ownerWrite(sessions() + '/' + id, {{"deviceName", fs::stringValue(name)},
                                                              {"os", fs::stringValue(os)},
                                                              {"lastActive", fs::timestampValue(lastActive)}}));
    }
    // The spy is made before the push so that the changed signal from the first read cannot be
    // missed. Gives up after 10 s and returns nullptr, which is why every caller QVERIFYs the
    // result.
    DevicesScreen *open(int cards)
    {
        // The list is read when the screen is first shown (the service still holds the
        // previous test's list until then).
        QSignalSpy read(&m_app->rig.tree().deviceService(), &DeviceService::changed);
        auto *screen = new DevicesScreen(m_app->services());
        m_app->push(screen);
        // Also requiring a change keeps a stale list with the same number of cards from passing.
        // After that, processEvents lets layout and painting catch up before pixels are read.
        if (!QTest::qWaitFor([&] { return read.size() > 0 && cardCount(screen) == cards; }, 10000))
            return nullptr;
        QCoreApplication::processEvents();
        return screen;
    }
    // Samples the rendered shell picture at the top edge of the card, at its horizontal middle,
    // mapped into shell coordinates. A card 300 wide is read at (150, 0) in its own coordinates.
    QRgb borderAt(QWidget *card)
    {
        const QImage img = m_app->picture();
        const QPoint p = card->mapTo(&m_app->shell, QPoint(card->width() / 2, 0));
        return QColor(img.pixel(p)).rgb();
    }

private Q_SLOTS:
    void initTestCase()
    {
        Log::setConsoleEnabled(false);
        FrameClock::instance().setAnimationsEnabled(false);
        // deviceId throws when the machine has no id. QSKIP in initTestCase then skips the whole
        // test case before the backend is started.
        try {
            m_thisId = createDeviceInfo()->deviceId();
        } catch (const std::exception &) {
            QSKIP("this computer has no machine id");
        }
        QString error;
        QVERIFY2(m_backend.start(&error), qPrintable(error));
        m_user = m_backend.signUp();
        m_app = std::make_unique<OnlineApp>(m_backend);
        QVERIFY(m_app->signIn(m_user));
    }

    // Language goes back to English because lastActive switches it, and later tests compare
    // English texts.
    void init()
    {
        for (const QString &id : storedIds())
            QVERIFY(m_backend.ownerDelete(sessions() + '/' + id));
        m_app->rig.setLanguage(QStringLiteral("en"));
    }

    // Pops every page above the root, so the next open pushes onto a fresh stack and old screens
    // stop listening.
    void cleanup()
    {
        while (m_app->navigator()->depth() > 1)
            m_app->pop();
    }

    // Releases the app explicitly while the backend member is still alive.
    void cleanupTestCase() { m_app.reset(); }

    // This device: accent border, the badge, no button. Another: dim border and the button,
    // which asks first; cancelling keeps it, confirming deletes its document.
    void thisAndAnotherDevice()
    {
        // Both cards get the same fixed UTC time, so the only difference between them is whether
        // the id is this machine's.
        const QDateTime old(QDate(2025, 1, 1), QTime(8, 0), Qt::UTC);
        seed(m_thisId, "WORK-LAPTOP", "linux", old);
        seed("other", "HOME-PC", "windows", old);
        DevicesScreen *screen = open(2);
        QVERIFY(screen);
        QCOMPARE(screen->title(), QStringLiteral("My Devices"));
        QWidget *mine = cardOf(screen, m_thisId);
        QWidget *other = cardOf(screen, "other");
        QVERIFY(mine && other);
        QCOMPARE(mine->findChild<ElidedLabel *>(QStringLiteral("deviceName"))->text(), QStringLiteral("WORK-LAPTOP"));
        QVERIFY(mine->findChild<QLabel *>(QStringLiteral("thisBadge"))->isVisible());
        QCOMPARE(mine->findChild<QLabel *>(QStringLiteral("thisBadge"))->text(), QStringLiteral("THIS"));
        QVERIFY(!mine->findChild<QAbstractButton *>(QStringLiteral("logoutButton"))->isVisible());
        QVERIFY(!other->findChild<QLabel *>(QStringLiteral("thisBadge"))->isVisible());
        QVERIFY(other->findChild<QAbstractButton *>(QStringLiteral("logoutButton"))->isVisible());
        QCOMPARE(borderAt(mine), Palette::primary);
        QCOMPARE(borderAt(other), kDim);

        OverlayHost *overlays = m_app->shell.overlays();
        QTest::mouseClick(other->findChild<QAbstractButton *>(QStringLiteral("logoutButton")), Qt::LeftButton);
        // The button only opens a confirmation overlay; nothing is deleted until it is confirmed.
        QCOMPARE(overlays->count(), 1);
        QWidget *dialog = overlays->top()->content();
        QCOMPARE(dialog->findChild<QLabel *>(QStringLiteral("logoutTitle"))->text(), QStringLiteral("Logout device?"));
        QCOMPARE(dialog->findChild<QLabel *>(QStringLiteral("logoutText"))->text(), QStringLiteral("Sign out from HOME-PC?"));
        QTest::mouseClick(dialog->findChild<QAbstractButton *>(QStringLiteral("cancelButton")), Qt::LeftButton);
        QTRY_COMPARE(overlays->count(), 0);
        // Cancelling leaves both documents in the database.
        QCOMPARE(storedIds().size(), 2);

        QTest::mouseClick(other->findChild<QAbstractButton *>(QStringLiteral("logoutButton")), Qt::LeftButton);
        dialog = overlays->top()->content();
        QTest::mouseClick(dialog->findChild<QAbstractButton *>(QStringLiteral("confirmLogoutButton")), Qt::LeftButton);
        // The dialog closes at once; the card goes with the reloaded list.
        QVERIFY(overlays->top() == nullptr || overlays->top()->isClosing());
        // Deletion and the reload both finish asynchronously, hence the retrying comparisons.
        QTRY_COMPARE(storedIds(), QStringList({m_thisId}));
        QTRY_COMPARE(cardCount(screen), 1);
        QVERIFY(cardOf(screen, m_thisId));
    }

    // "dd.MM HH:mm" in local time, in both languages; the language switches live.
    void lastActive_data()
    {
        QTest::addColumn<QString>("lang");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("label");
        QTest::newRow("ru") << "ru" << QStringLiteral("Мои устройства") << QStringLiteral("Активность: ");
        QTest::newRow("en") << "en" << QStringLiteral("My Devices") << QStringLiteral("Last seen: ");
    }
    void lastActive()
    {
        QFETCH(QString, lang);
        QFETCH(QString, title);
        QFETCH(QString, label);
        // Times are built in local time and then converted to UTC, so the screen, which shows
        // local time, must give 14:07 and 09:03 in any time zone.
        seed(m_thisId, "WORK-LAPTOP", "linux", QDateTime(QDate(2026, 3, 5), QTime(14, 7)).toUTC());
        seed("phone", "Pixel", "android", QDateTime(QDate(2025, 12, 31), QTime(9, 3)).toUTC());
        // Opening in the other language and switching only afterwards checks that the open screen
        // retranslates its title, labels and badge, not just at construction.
        m_app->rig.setLanguage(lang == "ru" ? "en" : "ru");
        DevicesScreen *screen = open(2);
        QVERIFY(screen);
        m_app->rig.setLanguage(lang);
        QCOMPARE(screen->title(), title);
        QCOMPARE(cardOf(screen, m_thisId)->findChild<ElidedLabel *>(QStringLiteral("lastSeen"))->text(),
                 label + QStringLiteral("05.03 14:07"));
        QCOMPARE(cardOf(screen, "phone")->findChild<ElidedLabel *>(QStringLiteral("lastSeen"))->text(),
                 label + QStringLiteral("31.12 09:03"));
        QCOMPARE(cardOf(screen, m_thisId)->findChild<QLabel *>(QStringLiteral("thisBadge"))->text(),
                 lang == "ru" ? QStringLiteral("ЭТО") : QStringLiteral("THIS"));
    }

    // The icon for the system a device names: a laptop for both desktop systems.
    void icons_data()
    {
        QTest::addColumn<QString>("os");
        QTest::addColumn<QString>("icon");
        QTest::addColumn<QRgb>("color");
        // Desktop systems expect the first colour and everything else the second, as the rows
        // below show.
        const QRgb blue = 0xFF2196F3, green = 0xFF4CAF50;
        QTest::newRow("windows") << "windows" << "laptop_windows" << blue;
        // The capitalised rows expect the same icons as the lower-case ones, so the system name is
        // matched without regard to case.
        QTest::newRow("Windows") << "Windows" << "laptop_windows" << blue;
        QTest::newRow("linux") << "linux" << "laptop" << blue;
        QTest::newRow("Linux") << "Linux" << "laptop" << blue;
        QTest::newRow("android") << "android" << "phone_android" << green;
        QTest::newRow("ios") << "ios" << "phone_android" << green;
        // Any unrecognised name, including "ios", falls back to the phone icon in green.
        QTest::newRow("Unknown") << "Unknown" << "phone_android" << green;
    }
    void icons()
    {
        QFETCH(QString, os);
        QFETCH(QString, icon);
        QFETCH(QRgb, color);
        // One device per row; init removes it before the next row seeds again under the same id.
        seed("device", "Device", os, QDateTime::currentDateTimeUtc());
        DevicesScreen *screen = open(1);
        QVERIFY(screen);
        QWidget *card = cardOf(screen, "device");
        QVERIFY(card);
        QCOMPARE(card->findChild<IconView *>(QStringLiteral("deviceIcon"))->name(), icon);
        // The badge: the icon's colour at 10 % on the card.
        const QImage img = m_app->picture();
        QWidget *badge = card->findChild<QWidget *>(QStringLiteral("deviceBadge"));
        // Read 4 px below the badge's top, at its horizontal middle, so the sample lands inside
        // the tinted fill.
        const QColor tint = img.pixel(badge->mapTo(&m_app->shell, QPoint(badge->width() / 2, 4)));
        const QColor card18 = QColor::fromRgb(0xFF18181F);
        const QColor c = QColor::fromRgb(color);
        // Blend of 10 % over 90 %, truncated. For example, a channel of 33 over 24 gives int(3.3 +
        // 21.6) = 24. The tolerance of 2 covers rounding in painting.
        const auto mix = [](int over, int under) { return int(over * 0.1 + under * 0.9); };
        QVERIFY(std::abs(tint.red() - mix(c.red(), card18.red())) <= 2);
        QVERIFY(std::abs(tint.green() - mix(c.green(), card18.green())) <= 2);
        QVERIFY(std::abs(tint.blue() - mix(c.blue(), card18.blue())) <= 2);
    }

    // This device records the system it runs on.
    void thisDeviceRecordsItsSystem()
    {
        // wait blocks until the service has written this machine's session. The stored system is
        // then compared with "linux", so this expectation holds only for runs on Linux.
        wait(m_app->rig.tree().deviceService().recordCurrentSession());
        const auto doc = m_backend.ownerGet(sessions() + '/' + m_thisId);
        QVERIFY(doc);
        QCOMPARE(*fs::Fields(doc->value("fields").toObject()).string("os"), QStringLiteral("linux"));
        // Exactly one card is expected, because init removed every other session before this
        // write.
        DevicesScreen *screen = open(1);
        QVERIFY(screen);
        QVERIFY(cardOf(screen, m_thisId));
        QCOMPARE(cardOf(screen, m_thisId)->findChild<IconView *>(QStringLiteral("deviceIcon"))->name(),
                 QStringLiteral("laptop"));
    }
};

QTEST_MAIN(TstDevicesScreen)
#include "tst_devices_screen.moc"

// The main window on a real X server: its size, title and place, a window left maximised,
// minimised or full screen brought back, no resizing, close to the tray, and showing it
// again. (Xvfb offers one display to Qt; the choice among several is the centring rule
// applied to the display under the pointer, checked as a table.)
#include "app/main_window.h"
#include "screens/screen_rig.h"
#include "services/desktop_service.h"
#include "support/wait.h"
#include "support/xvfb_main.h"

#include <QApplication>
#include <QCursor>
#include <QScreen>
#include <QTest>

using namespace kivo;

namespace {
test::Xvfb *g_xvfb = nullptr;
} // namespace

class TstMainWindow : public QObject {
    Q_OBJECT

    // Moves the real pointer; Qt then reads it from the server.
    static bool movePointer(const QPoint &at)
    {
        g_xvfb->xdotool({QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y())});
        return QTest::qWaitFor([&] { return QCursor::pos() == at; }, 5000);
    }

private Q_SLOTS:
    void centring_data()
    {
        QTest::addColumn<QRect>("available");
        QTest::addColumn<QRect>("placed");
        QTest::newRow("primary") << QRect(0, 0, 1920, 1040) << QRect(760, 120, 400, 800);
        QTest::newRow("display to the right") << QRect(1920, 0, 1280, 984) << QRect(2360, 92, 400, 800);
        QTest::newRow("display above, odd size") << QRect(0, -1081, 1601, 1081) << QRect(601, -940, 400, 800);
        QTest::newRow("display lower than the window: top kept on screen") << QRect(0, 0, 1366, 728)
                                                                          << QRect(483, 0, 400, 800);
    }

    void centring()
    {
        QFETCH(QRect, available);
        QFETCH(QRect, placed);
        QCOMPARE(WindowManager::centred(QSize(400, 800), available), placed);
    }

    void shapedOnThePointersDisplay_data()
    {
        QTest::addColumn<int>("leftState"); // what the platform left the window in
        QTest::newRow("normal") << int(Qt::WindowNoState);
        QTest::newRow("maximised") << int(Qt::WindowMaximized);
        QTest::newRow("minimised") << int(Qt::WindowMinimized);
        QTest::newRow("full screen") << int(Qt::WindowFullScreen);
    }

    void shapedOnThePointersDisplay()
    {
        QFETCH(int, leftState);
        const QRect display = QGuiApplication::primaryScreen()->geometry();
        QVERIFY(movePointer(display.center() + QPoint(17, 9)));

        MainWindow window;
        window.setWindowState(Qt::WindowStates(leftState));
        WindowManager wm(&window);
        wm.prepareAndShow();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        QCOMPARE(window.windowState(), Qt::WindowNoState);
        QCOMPARE(window.windowTitle(), QStringLiteral("Kivo VPN"));
        QCOMPARE(window.size(), QSize(400, 800));
        const QRect placed = window.geometry();
        QVERIFY2(display.contains(placed), qPrintable(QStringLiteral("%1,%2 %3x%4").arg(placed.x()).arg(placed.y())
                                                          .arg(placed.width()).arg(placed.height())));
        // Centred: the same room on both sides, give or take a rounding.
        QVERIFY(std::abs((placed.left() - display.left()) - (display.right() - placed.right())) <= 2);
        QVERIFY(std::abs((placed.top() - display.top()) - (display.bottom() - placed.bottom())) <= 2);
        // Not resizable once shown.
        QCOMPARE(window.minimumSize(), QSize(400, 800));
        QCOMPARE(window.maximumSize(), QSize(400, 800));
        QVERIFY(!(window.windowFlags() & Qt::WindowMaximizeButtonHint));
    }

    void closeHidesToTheTrayAndShowBringsItBack()
    {
        test::ScreenRig rig;
        MainWindow window;
        WindowManager wm(&window);
        DesktopService::Parts parts;
        parts.window = &wm;
        bool exited = false;
        parts.exit = [&](int) { exited = true; };
        DesktopService desktop(std::move(parts));
        test::wait(desktop.init(&rig.tree().vpnProvider()));
        QVERIFY(wm.isPreventClose());

        wm.prepareAndShow();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(!window.close()); // the title bar's close button
        QVERIFY(!window.isVisible());
        QVERIFY(!exited);

        // The tray, its menu entry or a second start: shown, restored and in front.
        wm.show();
        wm.focus();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.setWindowState(Qt::WindowMinimized);
        wm.show();
        QVERIFY(!(window.windowState() & Qt::WindowMinimized));
        QVERIFY(window.isVisible());
    }
};

int main(int argc, char **argv)
{
    return test::execOnXvfb<QApplication, TstMainWindow>(argc, argv, QStringLiteral("1600x1000x24"), &g_xvfb);
}

#include "tst_main_window.moc"

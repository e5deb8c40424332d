// The tray's context menu over Qt Widgets (offscreen), run under valgrind so that a menu
// freed while one of its entries is handled fails the test instead of passing by luck.
#include "app/qt_tray.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QPointer>
#include <QTest>

using namespace kivo;

namespace {

// The seven entries the desktop integration hands over, with the first label given.
QList<TrayMenuEntry> menuOf(const QString &first, std::function<void()> firstAction)
{
    return {TrayMenuEntry{first, true, std::move(firstAction)},
            TrayMenuEntry::separator(),
            TrayMenuEntry{QStringLiteral("🌐  Наш сайт"), true, {}},
            TrayMenuEntry{QStringLiteral("💬  Telegram"), true, {}},
            TrayMenuEntry::separator(),
            TrayMenuEntry{QStringLiteral("🖥  Открыть окно"), true, {}},
            TrayMenuEntry{QStringLiteral("❌  Выход"), true, {}}};
}

QStringList labelsOf(const QMenu *menu)
{
    QStringList out;
    for (const QAction *a : menu->actions())
        out << (a->isSeparator() ? QStringLiteral("---") : a->text());
    return out;
}

} // namespace

class TestQtTray : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The provider notifies every second while connected; a menu the user has open stays
    // open and follows the notices, and its entry runs the newest action.
    void openMenuSurvivesTenNotices()
    {
        QtTray tray;
        QString ran;
        tray.setContextMenu(menuOf(QStringLiteral("⌛  Подключение..."), [&] { ran = QStringLiteral("first"); }));
        const QPointer<QMenu> menu = tray.contextMenu();
        QVERIFY(menu);
        menu->popup(QPoint(10, 10));
        QVERIFY(menu->isVisible());

        for (int notice = 1; notice <= 10; ++notice) {
            tray.setContextMenu(menuOf(QStringLiteral("⬛  Отключить VPN"), [&ran, notice] { ran = QString::number(notice); }));
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QCoreApplication::processEvents();
        }
        QVERIFY(menu);
        QCOMPARE(tray.contextMenu(), menu.data());
        QVERIFY(menu->isVisible());
        QCOMPARE(labelsOf(menu)[0], QStringLiteral("⬛  Отключить VPN"));
        QCOMPARE(labelsOf(menu).size(), 7);

        menu->actions()[0]->trigger();
        QCOMPARE(ran, QStringLiteral("10"));
    }

    // Entries whose kinds or order change get a new menu; the old one goes only after the
    // entry that asked for the change has been handled.
    void changedStructureBuildsANewMenu()
    {
        QtTray tray;
        int runs = 0;
        std::function<void()> restructure = [&] {
            ++runs;
            // A menu of other entries, set from inside the handler of the old menu's entry.
            tray.setContextMenu({TrayMenuEntry{QStringLiteral("only"), false, [&] { ++runs; }}});
        };
        tray.setContextMenu(menuOf(QStringLiteral("▶  Подключить VPN"), restructure));
        const QPointer<QMenu> old = tray.contextMenu();
        old->actions()[0]->trigger();
        QCOMPARE(runs, 1);
        QVERIFY(old); // still there: its entry was being handled
        QVERIFY(tray.contextMenu() != old.data());
        QCOMPARE(labelsOf(tray.contextMenu()), QStringList{QStringLiteral("only")});
        QVERIFY(!tray.contextMenu()->actions()[0]->isEnabled());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(!old);

        // Back to the seven entries: a new menu again, and its entries are the new ones.
        QString ran;
        tray.setContextMenu(menuOf(QStringLiteral("▶  Подключить VPN"), [&] { ran = QStringLiteral("seven"); }));
        QCOMPARE(labelsOf(tray.contextMenu()),
                 (QStringList{QStringLiteral("▶  Подключить VPN"), QStringLiteral("---"), QStringLiteral("🌐  Наш сайт"),
                              QStringLiteral("💬  Telegram"), QStringLiteral("---"), QStringLiteral("🖥  Открыть окно"),
                              QStringLiteral("❌  Выход")}));
        tray.contextMenu()->actions()[0]->trigger();
        QCOMPARE(ran, QStringLiteral("seven"));
        QCOMPARE(runs, 1);
    }
};

QTEST_MAIN(TestQtTray)
#include "test_qt_tray.moc"

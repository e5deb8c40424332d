// Ctrl+Alt+V through a real X server (Xvfb) with keys typed by xdotool, the way another
// program's keyboard input reaches the grab.
#include "core/log.h"
#include "platform/global_hot_key.h"

#include "support/xvfb.h"

#include <QSignalSpy>
#include <QTest>

using namespace kivo;

// Each test function makes its own hot key with createGlobalHotKey, while one Xvfb server started
// in initTestCase serves the whole class until cleanupTestCase stops it.
class TestHotKey : public QObject {
    Q_OBJECT

    test::Xvfb m_xvfb;
    // The server's display name, kept so the "live" row of notAvailable can point DISPLAY back at
    // the running server.
    QString m_display;

    // Runs xdotool against the server. A nonzero exit status fails the current test, but QCOMPARE
    // only returns from this helper, so the calling test goes on running.
    void type(const QStringList &args) { QCOMPARE(m_xvfb.xdotool(args), 0); }

    // One xdotool "key" command presses and releases the whole chord, e.g. "ctrl+alt+v" or a
    // single lock key.
    void key(const QString &keys) { type({QStringLiteral("key"), keys}); }

    // Matches a whole collected line exactly, not a substring of one.
    bool logged(const QString &text) const { return Log::lines().contains(text); }

private Q_SLOTS:
    void initTestCase()
    {
        // Keeps log output off the console; the tests read what was logged through Log::lines().
        Log::setConsoleEnabled(false);
        // start() returns an empty string on success, otherwise a description that becomes the
        // failure message.
        const QString problem = m_xvfb.start();
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        m_display = m_xvfb.display();
    }

    void cleanupTestCase() { m_xvfb.stop(); }

    // Every test starts with no collected lines, so logged() and the failure dumps see only that
    // test's output.
    void init() { Log::clear(); }

    // Each row lists lock keys to toggle on before the chord is typed.
    void pressFiresWhateverTheLocks_data()
    {
        QTest::addColumn<QStringList>("locks");
        QTest::newRow("no locks") << QStringList{};
        QTest::newRow("Num Lock on") << QStringList{QStringLiteral("Num_Lock")};
        QTest::newRow("Caps Lock on") << QStringList{QStringLiteral("Caps_Lock")};
        QTest::newRow("both on") << QStringList{QStringLiteral("Num_Lock"), QStringLiteral("Caps_Lock")};
    }

    // In X11, Caps Lock and Num Lock add their own modifier bits to key events, so the hot key
    // must fire with those bits set as well as without them.
    void pressFiresWhateverTheLocks()
    {
        QFETCH(QStringList, locks);
        const auto hotKey = createGlobalHotKey();
        // On failure, prints every collected log line joined with '|' to show why registration
        // failed.
        QVERIFY2(hotKey->registerKey(), qPrintable(Log::lines().join(QLatin1Char('|'))));
        QVERIFY(hotKey->isRegistered());
        // The spy is attached after registration and before any keystroke, so it counts only this
        // row's presses.
        QSignalSpy pressed(hotKey.get(), &GlobalHotKey::pressed);
        for (const QString &lock : locks)
            key(lock);
        key(QStringLiteral("ctrl+alt+v"));
        // Pressing a lock key again toggles it back off.
        for (const QString &lock : locks)
            key(lock); // off again for the next row
        // Key events reach the grab asynchronously from the X server, so QTRY_COMPARE keeps
        // processing events until the count matches or it times out.
        QTRY_COMPARE(pressed.count(), 1);
    }

    void onlyCtrlAltVFires()
    {
        const auto hotKey = createGlobalHotKey();
        QVERIFY2(hotKey->registerKey(), qPrintable(Log::lines().join(QLatin1Char('|'))));
        QSignalSpy pressed(hotKey.get(), &GlobalHotKey::pressed);
        // Each chord differs from Ctrl+Alt+V by a missing key, a different key or an extra
        // modifier.
        for (const char *other : {"v", "ctrl+v", "alt+v", "ctrl+alt+b", "ctrl+alt+shift+v", "super+ctrl+alt+v"})
            key(QString::fromLatin1(other));
        key(QStringLiteral("ctrl+alt+v"));
        // Events arrive in order: once the last press is seen, none of the others fired.
        QTRY_COMPARE(pressed.count(), 1);
        // Gives any late stray event time to arrive before the exact count is checked again.
        QTest::qWait(100);
        QCOMPARE(pressed.count(), 1);
    }

    void heldKeyFiresOnce()
    {
        const auto hotKey = createGlobalHotKey();
        QVERIFY2(hotKey->registerKey(), qPrintable(Log::lines().join(QLatin1Char('|'))));
        QSignalSpy pressed(hotKey.get(), &GlobalHotKey::pressed);
        // Longer than the X server's auto-repeat delay (660 ms by default).
        type({QStringLiteral("keydown"), QStringLiteral("ctrl+alt+v"), QStringLiteral("sleep"), QStringLiteral("1.5"),
              QStringLiteral("keyup"), QStringLiteral("ctrl+alt+v")});
        // A separate press after the release must fire again. The expected count of 2 is one for
        // the held press and one for this press, so auto-repeat during the 1.5 s hold must add
        // nothing.
        key(QStringLiteral("ctrl+alt+v"));
        QTRY_COMPARE(pressed.count(), 2);
        QTest::qWait(100);
        QCOMPARE(pressed.count(), 2);
    }

    void keyHeldByAnotherProgram()
    {
        // Two instances are two X clients: the second finds the key taken.
        const auto first = createGlobalHotKey();
        QVERIFY2(first->registerKey(), qPrintable(Log::lines().join(QLatin1Char('|'))));
        const auto second = createGlobalHotKey();
        // X lets only one client hold a grab on a key, so the second registration fails and logs
        // why.
        QVERIFY(!second->registerKey());
        QVERIFY(!second->isRegistered());
        QVERIFY(logged(QStringLiteral("GlobalHotKey: Ctrl+Alt+V is taken by another program")));

        // Given up, the key goes to whoever asks next; the first hears nothing more.
        QSignalSpy firstPressed(first.get(), &GlobalHotKey::pressed);
        // firstPressed was attached before the release, so any press that still reached the first
        // instance would be counted.
        first->unregisterAll();
        QVERIFY(!first->isRegistered());
        // The instance that failed can register once the key is free again.
        QVERIFY(second->registerKey());
        QSignalSpy secondPressed(second.get(), &GlobalHotKey::pressed);
        key(QStringLiteral("ctrl+alt+v"));
        QTRY_COMPARE(secondPressed.count(), 1);
        QCOMPARE(firstPressed.count(), 0);
    }

    // "live" is a marker that notAvailable replaces with the Xvfb display name; ":4999" names a
    // display where no server runs.
    void notAvailable_data()
    {
        QTest::addColumn<QString>("display");
        QTest::addColumn<QString>("sessionType");
        QTest::addColumn<QString>("line");
        QTest::newRow("no DISPLAY") << QString() << QString()
                                    << QStringLiteral("GlobalHotKey: Ctrl+Alt+V is not available without an X11 display");
        QTest::newRow("Wayland session") << QStringLiteral("live") << QStringLiteral("wayland")
                                         << QStringLiteral("GlobalHotKey: Ctrl+Alt+V is not available in a Wayland session");
        QTest::newRow("display not running") << QStringLiteral(":4999") << QStringLiteral("x11")
                                             << QStringLiteral("GlobalHotKey: Ctrl+Alt+V is not available: cannot connect to the X11 display");
    }

    void notAvailable()
    {
        QFETCH(QString, display);
        QFETCH(QString, sessionType);
        QFETCH(QString, line);
        const QByteArray saved = qgetenv("DISPLAY");
        if (display.isEmpty())
            qunsetenv("DISPLAY");
        else
            qputenv("DISPLAY", (display == QLatin1String("live") ? m_display : display).toLocal8Bit());
        // The "no DISPLAY" row sets XDG_SESSION_TYPE to an empty value.
        qputenv("XDG_SESSION_TYPE", sessionType.toLatin1());
        const auto hotKey = createGlobalHotKey();
        const bool registered = hotKey->registerKey();
        // The environment is restored before any check because a failing QVERIFY returns at once,
        // and later tests need DISPLAY to reach Xvfb.
        qputenv("DISPLAY", saved);
        // Resets the session type to "x11" rather than to its earlier value.
        qputenv("XDG_SESSION_TYPE", "x11");
        QVERIFY(!registered);
        QVERIFY(!hotKey->isRegistered());
        QVERIFY2(logged(line), qPrintable(Log::lines().join(QLatin1Char('|'))));
        // Calls unregisterAll on a key that never registered.
        hotKey->unregisterAll(); // harmless when nothing is held
    }
};

QTEST_GUILESS_MAIN(TestHotKey)
#include "test_hot_key.moc"

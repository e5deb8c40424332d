// The Linux desktop facilities: the autostart entry (run by GLib's own desktop-entry
// launcher), the URL launcher's rule, the share facility, and the tray icon files.
#include "core/failures.h"
#include "core/log.h"
#include "platform/launch_at_startup.h"
#include "platform/linux/folder_share.h"
#include "platform/linux/xdg_launch_at_startup.h"
#include "platform/url_launcher.h"

#include <QDir>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace kivo;

namespace {

// Creates the parent folders first, so nested rows such as "My Apps/Kivo VPN/kivo_vpn" can be
// written; a failed open is recorded as a test failure but returns only from this helper, not from
// the calling test.
void writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(content);
}

// An unreadable or absent file gives an empty array, so a mark the launched program has not
// written yet compares as an empty string and QTRY_COMPARE keeps polling instead of failing at
// once.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

class TestDesktopPlatform : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;

private Q_SLOTS:
    // Runs once before every test, so all autostart entries in the run land under the temporary
    // HOME and never in the real user's configuration.
    void initTestCase()
    {
        Log::setConsoleEnabled(false);
        qputenv("HOME", m_home.path().toLocal8Bit());
        qputenv("XDG_CONFIG_HOME", m_home.filePath(QStringLiteral("config")).toLocal8Bit());
    }

    // Clearing before each test lets urlLauncherWithoutBrowser compare the whole log against a
    // single expected line.
    void init() { Log::clear(); }

    void autostartEntryRunsTheProgram_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::newRow("plain") << QStringLiteral("opt/kivo");
        QTest::newRow("blanks") << QStringLiteral("My Apps/Kivo VPN");
        // Quotes, dollar signs, backquotes, backslashes and shell operators all have to survive
        // the Exec line's quoting, or the launcher would run a different path.
        QTest::newRow("characters the entry must escape")
            << QStringLiteral("it's \"quoted\" $HOME `id` back\\slash ;&|*?#()<>~");
        QTest::newRow("letters outside ASCII") << QStringLiteral("Программы/Kivo ✓");
    }

    void autostartEntryRunsTheProgram()
    {
        QFETCH(QString, folder);
        // The "program" leaves a mark, so the desktop's launcher shows which path it ran.
        QTemporaryDir dir;
        const QString program = dir.filePath(folder + QStringLiteral("/kivo_vpn"));
        const QString mark = dir.filePath(QStringLiteral("ran"));
        // The script writes "$0", the path it was started by, into the mark file, so the test sees
        // exactly which path the launcher resolved.
        writeFile(program, QStringLiteral("#!/bin/sh\nprintf '%s' \"$0\" > '%1'\n").arg(mark).toUtf8());
        // Owner read, write and execute only; without the execute bit the launcher could not run
        // the script at all.
        QVERIFY(QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));

        XdgLaunchAtStartup startup;
        startup.setup(QStringLiteral("Kivo VPN"), program);
        startup.enable();
        QCOMPARE(startup.entryPath(), m_home.filePath(QStringLiteral("config/autostart/kivo_vpn.desktop")));
        // On failure the entry's own text is printed, which shows how the Exec line was quoted.
        QVERIFY2(startup.isEnabled(), readFile(startup.entryPath()).constData());

        QProcess gio;
        // gio parses the entry with GLib's own desktop-entry rules, so the quoting is checked by a
        // real consumer rather than by the code that wrote it.
        gio.start(QStringLiteral("gio"), {QStringLiteral("launch"), startup.entryPath()});
        QVERIFY(gio.waitForFinished(20000));
        QVERIFY2(gio.exitCode() == 0, gio.readAllStandardError().constData());
        // The program may run after gio has already returned, hence the polling; the mark must
        // equal the full path character for character.
        QTRY_COMPARE(QString::fromUtf8(readFile(mark)), program);

        startup.disable();
        QVERIFY(!QFile::exists(startup.entryPath()));
        QVERIFY(!startup.isEnabled());
    }

    void autostartIsEnabled_data()
    {
        // "written" and "percent" are markers that autostartIsEnabled turns into real entries, not
        // file contents.
        QTest::addColumn<QByteArray>("entry"); // empty: no file
        QTest::addColumn<bool>("enabled");
        const QByteArray head = "[Desktop Entry]\nType=Application\nName=Kivo VPN\n";
        QTest::newRow("no entry") << QByteArray() << false;
        QTest::newRow("as enable writes it") << QByteArray("written") << true;
        QTest::newRow("unquoted path written by hand") << head + "Exec=/opt/kivo/kivo_vpn\n" << true;
        QTest::newRow("another program") << head + "Exec=\"/opt/old/kivo_vpn\"\n" << false;
        QTest::newRow("extra arguments") << head + "Exec=\"/opt/kivo/kivo_vpn\" --hidden\n" << false;
        QTest::newRow("Hidden") << head + "Exec=\"/opt/kivo/kivo_vpn\"\nHidden=true\n" << false;
        QTest::newRow("switched off in GNOME") << head + "Exec=/opt/kivo/kivo_vpn\nX-GNOME-Autostart-enabled=false\n" << false;
        QTest::newRow("Exec in another group only")
            << QByteArray("[Desktop Entry]\nType=Application\n[Desktop Action x]\nExec=/opt/kivo/kivo_vpn\n") << false;
        // (GLib's launcher cannot run a path with "%": it looks the program up before it
        // turns "%%" back into "%".)
        QTest::newRow("percent sign") << QByteArray("percent") << true;
        // A quote that is opened and never closed must not count as a match even though the path
        // inside it is right.
        QTest::newRow("unterminated quote") << head + "Exec=\"/opt/kivo/kivo_vpn\n" << false;
    }

    void autostartIsEnabled()
    {
        QFETCH(QByteArray, entry);
        QFETCH(bool, enabled);
        XdgLaunchAtStartup startup;
        startup.setup(QStringLiteral("Kivo VPN"), QStringLiteral("/opt/kivo/kivo_vpn"));
        // Every row shares the one entry path under the private HOME, so a file left by an earlier
        // row is removed first.
        QFile::remove(startup.entryPath());
        if (entry == "percent") {
            // Re-set up with a path containing "%", which enable has to write as "%%"; isEnabled
            // must read it back as the same path.
            startup.setup(QStringLiteral("Kivo VPN"), QStringLiteral("/opt/100% kivo/kivo_vpn"));
            entry = "written";
        }
        if (entry == "written")
            startup.enable();
        else if (!entry.isEmpty())
            writeFile(startup.entryPath(), entry);
        QCOMPARE(startup.isEnabled(), enabled);
        // Enable always leaves an entry that counts as enabled.
        startup.enable();
        QVERIFY(startup.isEnabled());
        startup.disable();
    }

    void autostartFolder_data()
    {
        QTest::addColumn<QString>("xdgConfigHome");
        QTest::addColumn<QString>("folder"); // below the private HOME
        // An absolute XDG_CONFIG_HOME is used as given; an unset or relative one falls back to
        // .config below HOME.
        QTest::newRow("XDG_CONFIG_HOME") << m_home.filePath(QStringLiteral("elsewhere")) << QStringLiteral("elsewhere/autostart");
        QTest::newRow("unset") << QString() << QStringLiteral(".config/autostart");
        QTest::newRow("relative: ignored") << QStringLiteral("relative/config") << QStringLiteral(".config/autostart");
    }

    void autostartFolder()
    {
        QFETCH(QString, xdgConfigHome);
        QFETCH(QString, folder);
        const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", xdgConfigHome.toLocal8Bit());
        XdgLaunchAtStartup startup;
        startup.setup(QStringLiteral("Kivo VPN"), QStringLiteral("/opt/kivo/kivo_vpn"));
        // The path is taken before enable, so both the reported path and the file actually written
        // are checked.
        const QString path = startup.entryPath();
        startup.enable();
        const bool there = QFile::exists(m_home.filePath(folder + QStringLiteral("/kivo_vpn.desktop")));
        startup.disable();
        // The variable is restored before the checks because a failing QCOMPARE returns from the
        // test and would leave the value for later tests.
        qputenv("XDG_CONFIG_HOME", saved);
        QCOMPARE(path, m_home.filePath(folder + QStringLiteral("/kivo_vpn.desktop")));
        QVERIFY(there);
    }

    void autostartFailures()
    {
        XdgLaunchAtStartup startup;
        // Enabling before setup has no program or entry to write and must throw rather than write
        // anything.
        QVERIFY_THROWS_EXCEPTION(AppException, startup.enable()); // not set up
        // The autostart folder's place is taken by a file: nothing can be written.
        const QString config = m_home.filePath(QStringLiteral("blocked"));
        // A plain file sits where the autostart folder belongs, so the folder cannot be created
        // and the entry cannot be written.
        writeFile(config + QStringLiteral("/autostart"), "not a folder");
        const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", config.toLocal8Bit());
        startup.setup(QStringLiteral("Kivo VPN"), QStringLiteral("/opt/kivo/kivo_vpn"));
        bool threw = false;
        try {
            startup.enable();
        } catch (const AppException &e) {
            // The message has to name the entry file, so the caller can tell the user which file
            // could not be written.
            threw = e.message().contains(QStringLiteral("kivo_vpn.desktop"));
        }
        qputenv("XDG_CONFIG_HOME", saved);
        QVERIFY(threw);
    }

    void urlLauncherOpensWebAddressesOnly_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("opens");
        // Only http and https addresses with a host open, and the scheme is matched without regard
        // to case.
        QTest::newRow("https") << QStringLiteral("https://kivo.example/") << true;
        QTest::newRow("http with path and query") << QStringLiteral("http://kivo.example/a?b=c") << true;
        QTest::newRow("scheme in capitals") << QStringLiteral("HTTPS://t.me/kivo_vpn") << true;
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("blank") << QStringLiteral("   ") << false;
        QTest::newRow("no scheme") << QStringLiteral("kivo.example") << false;
        QTest::newRow("no host") << QStringLiteral("https://") << false;
        QTest::newRow("file") << QStringLiteral("file:///etc/passwd") << false;
        QTest::newRow("javascript") << QStringLiteral("javascript:alert(1)") << false;
        QTest::newRow("tg") << QStringLiteral("tg://resolve?domain=kivo") << false;
        QTest::newRow("ftp") << QStringLiteral("ftp://kivo.example/") << false;
        QTest::newRow("mailto") << QStringLiteral("mailto:help@kivo.example") << false;
    }

    void urlLauncherOpensWebAddressesOnly()
    {
        QFETCH(QString, address);
        QFETCH(bool, opens);
        QList<QUrl> opened;
        // The fake opener records each URL and reports success, so no browser starts during the
        // test.
        const UrlLauncher launcher([&](const QUrl &url) {
            opened << url;
            return true;
        });
        QCOMPARE(launcher.open(address), opens);
        // A rejected address must never reach the opener; an accepted one reaches it exactly once.
        QCOMPARE(opened.size(), opens ? 1 : 0);
        if (opens)
            QCOMPARE(opened.first(), QUrl(address));
    }

    void urlLauncherWithoutBrowser()
    {
        const UrlLauncher launcher([](const QUrl &) { return false; });
        // The expected log line keeps scheme, host and path but drops the query, so the token in
        // it is not written to the log.
        QVERIFY(!launcher.open(QStringLiteral("https://kivo.example/pay?token=secret-value-123")));
        QCOMPARE(Log::lines(), QStringList{QStringLiteral("UrlLauncher: no browser opened https://kivo.example/pay")});
    }

    void shareOpensTheFolder()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("kivo_vpn_logs.txt"));
        writeFile(file, "lines");
        QList<QUrl> opened;
        bool answer = true;
        FolderShare share([&](const QUrl &url) {
            opened << url;
            return answer;
        });
        share.shareFile(file, QStringLiteral("Kivo VPN Logs"));
        // Sharing opens the folder that holds the file, not the file itself.
        QCOMPARE(opened, QList<QUrl>{QUrl::fromLocalFile(dir.path())});

        // No file manager, or no file: a failure the caller can report.
        answer = false;
        QVERIFY_THROWS_EXCEPTION(AppException, share.shareFile(file, QString()));
        QVERIFY_THROWS_EXCEPTION(AppException, share.shareFile(dir.filePath(QStringLiteral("missing.txt")), QString()));
        // Two calls reached the opener: the first success and the refused open; the missing file
        // throws before any open is tried.
        QCOMPARE(opened.size(), 2);
    }

    void trayIconsLoadAtTraySizes_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("colour");
        QTest::newRow("disconnected") << QStringLiteral("tray_icon.ico") << QStringLiteral("grey");
        QTest::newRow("connecting") << QStringLiteral("tray_icon_connecting.ico") << QStringLiteral("amber");
        QTest::newRow("connected") << QStringLiteral("tray_icon_connected.ico") << QStringLiteral("green");
        QTest::newRow("error") << QStringLiteral("tray_icon_error.ico") << QStringLiteral("red");
    }

    void trayIconsLoadAtTraySizes()
    {
        QFETCH(QString, name);
        QFETCH(QString, colour);
        // KIVO_SOURCE_DIR has to point at the source tree, because the icons are read from the
        // assets folder there.
        const QString path = qEnvironmentVariable("KIVO_SOURCE_DIR") + QStringLiteral("/assets/icon/") + name;
        const QIcon icon(path);
        const QList<QSize> sizes = icon.availableSizes();
        // Each .ico must hold a picture at every listed size, so the tray never has to scale one.
        for (int s : {16, 20, 24, 32, 48, 256})
            QVERIFY2(sizes.contains(QSize(s, s)), qPrintable(QStringLiteral("no %1 px picture").arg(s)));
        for (int s : {16, 32}) {
            const QImage image = icon.pixmap(QSize(s, s)).toImage();
            QCOMPARE(image.size(), QSize(s, s));
            // Transparent corners, an opaque body whose colour tells the state.
            QCOMPARE(qAlpha(image.pixel(0, 0)), 0);
            // The sample point is inside the body, clear of the glyphs: at 16 px it is (4, 4),
            // since 16*9/32 is 4.5 and rounds down to 4, and at 32 px it is (8, 9).
            const QRgb body = image.pixel(s / 4, s * 9 / 32); // clear of the glyphs
            QCOMPARE(qAlpha(body), 255);
            const int r = qRed(body), g = qGreen(body), b = qBlue(body);
            // Each state's colour is a loose band, not an exact value: grey needs red, green and
            // blue within 40 of each other, and red needs red more than 80 above both green and
            // blue.
            const QHash<QString, bool> looks{
                {QStringLiteral("grey"), qAbs(r - g) < 40 && qAbs(g - b) < 40},
                {QStringLiteral("amber"), r > b + 120 && g > b + 40 && r >= g},
                {QStringLiteral("green"), g > r + 60 && g > b + 60},
                {QStringLiteral("red"), r > g + 80 && r > b + 80},
            };
            // On failure the message prints the size and the sampled red, green and blue values.
            QVERIFY2(looks.value(colour), qPrintable(QStringLiteral("%1 px: %2,%3,%4").arg(s).arg(r).arg(g).arg(b)));
        }
    }

    void appIcon()
    {
        const QImage logo(qEnvironmentVariable("KIVO_SOURCE_DIR") + QStringLiteral("/assets/icon/app_icon.png"));
        // The application icon must be 512 by 512 and keep its transparency.
        QCOMPARE(logo.size(), QSize(512, 512));
        QVERIFY(logo.hasAlphaChannel());
    }
};

// QTEST_MAIN rather than the GUI-less form, because QIcon::pixmap and QImage pixel work need a GUI
// application object.
QTEST_MAIN(TestDesktopPlatform)
#include "test_desktop_platform.moc"

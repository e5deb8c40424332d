// The Windows program under Wine on a private X server: the real kivo_vpn.exe from its
// deliverable folder (start-up, tray, single instance, launch at start-up, the stale-proxy
// repair), its host window seen from outside (hidden until the engine's first frame, the
// content over the client area, font changes, close to the tray, the exit code) and its
// resources, the engine road with Windows' own reg and taskkill (the engine-road helper and
// the stand-in engine), and the DPAPI settings store across a restart.
#include "support/xvfb.h"
#include "win/wine_session.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <optional>
#include <utility>

using namespace kivo::test;

namespace {

const QString kInternet = kInternetSettings;
const QString kRun = QStringLiteral("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run");
const QString kApproved = QStringLiteral("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run");

// Where the page's purple button is in `image` (plain, hovered or focused): the middle of
// the purple pixels' bounding box.
QPoint purpleButton(const QImage &image)
{
    QRect box;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.blue() >= 200 && c.red() >= 100 && c.red() <= 190 && c.green() >= 90 && c.green() <= 180
                && c.blue() - c.green() >= 60)
                box |= QRect(x, y, 1, 1);
        }
    return box.isEmpty() ? QPoint(-1, -1) : box.center();
}

} // namespace

class TestWinProgram : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    WineSession m_wine;
    QProcess m_tray;

    void start(WineProcess &p, const QString &exe, const QStringList &args, const QProcessEnvironment &extra = {})
    {
        m_wine.start(p, exe, args, extra);
    }
    int run(const QString &exe, const QStringList &args, QByteArray *out = nullptr, const QProcessEnvironment &extra = {})
    {
        return m_wine.run(exe, args, out, extra);
    }
    QString regValue(const QString &key, const QString &name) { return m_wine.regValue(key, name); }
    void regAdd(const QString &key, const QString &name, const QString &type, const QString &data)
    {
        m_wine.regAdd(key, name, type, data);
    }

    QString exe(const QString &name) const { return QStringLiteral(KIVO_WIN_TOOLS "/") + name; }
    static QString program() { return QStringLiteral(KIVO_WIN_DELIVERABLE "/kivo_vpn.exe"); }
    static QString probe() { return QStringLiteral(KIVO_WIN_PROBE); }

    // A copy of the deliverable without `left` (a file or a folder of it).
    QString deliverableWithout(const QString &left)
    {
        const QString copy = m_dir.filePath(QStringLiteral("without-") + QString(left).replace(u'/', u'-'));
        QDir source(QStringLiteral(KIVO_WIN_DELIVERABLE));
        const std::function<bool(const QString &)> copyFolder = [&](const QString &relative) {
            QDir().mkpath(copy + u'/' + relative);
            for (const QFileInfo &entry : QDir(source.filePath(relative)).entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot)) {
                const QString path = relative.isEmpty() ? entry.fileName() : relative + u'/' + entry.fileName();
                if (path == left)
                    continue;
                if (entry.isDir() ? !copyFolder(path) : !QFile::copy(entry.filePath(), copy + u'/' + path))
                    return false;
            }
            return true;
        };
        return copyFolder(QString()) ? copy : QString();
    }

    // An engine folder holding the stand-in as xray.exe.
    QString engineDir()
    {
        const QString dir = m_dir.filePath(QStringLiteral("engines"));
        QDir().mkpath(dir);
        QFile::remove(dir + QStringLiteral("/xray.exe"));
        if (!QFile::copy(QStringLiteral(KIVO_WIN_ENGINE), dir + QStringLiteral("/xray.exe")))
            return QString();
        return dir;
    }

    // The program unconfigured (no backend reached), with its own data folder.
    QProcessEnvironment programEnv(const QString &name)
    {
        QProcessEnvironment env;
        const QString data = m_dir.filePath(name);
        QDir().mkpath(data);
        env.insert(QStringLiteral("KIVO_CONFIG"), winPath(data + QStringLiteral("/none.json")));
        env.insert(QStringLiteral("KIVO_DATA_DIR"), winPath(data));
        env.insert(QStringLiteral("KIVO_ENGINE_DIR"), winPath(engineDir()));
        return env;
    }

    // The icons docked into the tray: Wine's tray (in explorer.exe) embeds one X window per
    // icon into trayer's panel; where each is on the screen.
    QList<QRect> trayIconRects()
    {
        QProcess p;
        p.start(QStringLiteral("xwininfo"), {QStringLiteral("-root"), QStringLiteral("-tree")});
        p.waitForFinished(10000);
        const QStringList lines = QString::fromLocal8Bit(p.readAllStandardOutput()).split(QLatin1Char('\n'));
        QList<QRect> icons;
        int depth = -1;
        for (const QString &l : lines) {
            if (!l.trimmed().startsWith(QLatin1String("0x")))
                continue;
            const int indent = int(l.size() - l.trimmed().size());
            if (depth < 0) {
                if (l.contains(QLatin1String("(\"panel\" \"trayer\")")))
                    depth = indent;
                continue;
            }
            if (indent <= depth)
                break;
            if (l.contains(QLatin1String("\"explorer.exe\"")))
                icons << treeRect(l);
        }
        return icons;
    }
    int trayIcons() { return int(trayIconRects().size()); }

    // A window of `xwininfo -tree`: "0x... "name": ("class" ...)  WxH+x+y  +X+Y", on the screen.
    static QRect treeRect(const QString &line)
    {
        static const QRegularExpression geometry(QStringLiteral("(\\d+)x(\\d+)[+-]-?\\d+[+-]-?\\d+\\s+\\+(-?\\d+)\\+(-?\\d+)\\s*$"));
        const QRegularExpressionMatch m = geometry.match(line);
        return m.hasMatch() ? QRect(m.captured(3).toInt(), m.captured(4).toInt(), m.captured(1).toInt(), m.captured(2).toInt())
                            : QRect();
    }

    // The program's popup menu on the screen (its one window that is shown and is not the
    // main window), with its X window; nothing while none is open.
    std::optional<std::pair<QString, QRect>> openMenu()
    {
        QProcess p;
        p.start(QStringLiteral("xwininfo"), {QStringLiteral("-root"), QStringLiteral("-tree")});
        p.waitForFinished(10000);
        for (const QString &l : QString::fromLocal8Bit(p.readAllStandardOutput()).split(u'\n')) {
            if (!l.contains(QLatin1String("(\"kivo_vpn.exe\" \"kivo_vpn.exe\")")) || l.contains(QLatin1String("\"Kivo VPN\"")))
                continue;
            const QString id = l.trimmed().section(u' ', 0, 0);
            QProcess info;
            info.start(QStringLiteral("xwininfo"), {QStringLiteral("-id"), id});
            info.waitForFinished(10000);
            if (info.readAllStandardOutput().contains("IsViewable"))
                return std::pair{id, treeRect(l)};
        }
        return std::nullopt;
    }

    static bool xdotool(const QStringList &args) { return QProcess::execute(QStringLiteral("xdotool"), args) == 0; }
    static bool clickAt(const QPoint &at, int button = 1)
    {
        return xdotool({QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y()), QStringLiteral("click"),
                        QString::number(button)});
    }
    // A right click on the icon; the menu it opened, if one opened within 3 s.
    std::optional<std::pair<QString, QRect>> rightClickMenu(const QPoint &icon)
    {
        if (!clickAt(icon, 3))
            return std::nullopt;
        std::optional<std::pair<QString, QRect>> menu;
        static_cast<void>(QTest::qWaitFor([&] { return (menu = openMenu()).has_value(); }, 3000));
        return menu;
    }
    bool closeMenu()
    {
        return xdotool({QStringLiteral("key"), QStringLiteral("Escape")}) && QTest::qWaitFor([&] { return !openMenu(); }, 5000);
    }
    static QImage grab(const QRect &r)
    {
        return QGuiApplication::primaryScreen()->grabWindow(0, r.x(), r.y(), r.width(), r.height()).toImage();
    }

    const QString linkText = QStringLiteral("vless://00000000-0000-4000-8000-000000000001@192.0.2.10:443"
                                            "?type=tcp&security=tls&sni=example.test#Stand-in");

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY2(QFile::exists(program()), "the Windows deliverable is not built");
        QVERIFY2(!portAnswers(54099), "something listens on 54099");
        QVERIFY2(!portAnswers(10809), "something listens on 10809");
        // The tools load the deliverable's Qt.
        m_wine.init(QStringLiteral(KIVO_WIN_DELIVERABLE));
        // A system tray on the private display, for the program to dock into.
        m_tray.start(QStringLiteral("trayer"), {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
                                                QStringLiteral("right"), QStringLiteral("--widthtype"), QStringLiteral("pixel"),
                                                QStringLiteral("--width"), QStringLiteral("120"), QStringLiteral("--height"),
                                                QStringLiteral("32")});
        QVERIFY2(m_tray.waitForStarted(5000), "trayer is not installed");
        QVERIFY(QTest::qWaitFor([this] { return trayIcons() == 0 && m_tray.state() == QProcess::Running; }, 10000));
        // One wineserver for the whole run.
        QProcess::execute(QStringLiteral("wineserver"), {QStringLiteral("-p")});
        regAdd(kInternet, QStringLiteral("ProxyEnable"), QStringLiteral("REG_DWORD"), QStringLiteral("0"));
    }

    // A test that failed half-way leaves no program behind to answer for the next one.
    void cleanup()
    {
        if (QTest::currentTestFailed())
            run(QStringLiteral("taskkill"), {QStringLiteral("/F"), QStringLiteral("/IM"), QStringLiteral("kivo_vpn.exe")});
    }

    void cleanupTestCase()
    {
        WineSession::endServer();
        m_tray.kill();
        m_tray.waitForFinished(3000);
    }

    // The proxy a killed client left is switched off at the next start, before anything
    // else; the window, the tray icon and launch at start-up come up; a second start hands
    // over to the first and ends with 0.
    void programStartsRepairsAndHandsOver()
    {
        regAdd(kInternet, QStringLiteral("ProxyEnable"), QStringLiteral("REG_DWORD"), QStringLiteral("1"));
        regAdd(kInternet, QStringLiteral("ProxyServer"), QStringLiteral("REG_SZ"), QStringLiteral("127.0.0.1:10809"));
        run(QStringLiteral("reg"), {QStringLiteral("delete"), kRun, QStringLiteral("/va"), QStringLiteral("/f")});

        WineProcess first;
        start(first, program(), {}, programEnv(QStringLiteral("program")));
        QVERIFY2(first.waitFor("Main: started", 120000), first.out.constData());
        QVERIFY2(first.waitFor("Main: window shown", 60000), first.out.constData());
        QVERIFY2(first.out.contains("Main: Firebase error"), first.out.constData());
        QVERIFY2(first.waitFor("VpnWindowsService: Detected stale proxy from previous crash, cleaning up", 60000),
                 first.out.constData());
        QVERIFY(QTest::qWaitFor([&] { return regValue(kInternet, QStringLiteral("ProxyEnable")) == QLatin1String("0x0"); }, 30000));

        QVERIFY2(QTest::qWaitFor([&] { return trayIcons() == 1; }, 30000), "no tray icon was docked");

        QVERIFY(QTest::qWaitFor([&] { return !regValue(kRun, QStringLiteral("Kivo VPN")).isEmpty(); }, 30000));
        const QString command = regValue(kRun, QStringLiteral("Kivo VPN"));
        QVERIFY2(command.startsWith(QLatin1Char('"')) && command.endsWith(QLatin1String("kivo_vpn.exe\"")), qPrintable(command));
        QCOMPARE(regValue(kApproved, QStringLiteral("Kivo VPN")).toLower(), QStringLiteral("020000000000000000000000"));

        // The window as a user sees it: loading, then the backend-error page.
        QTest::qWait(1500);
        const QRect window = windowRect(QStringLiteral("Kivo VPN"));
        QCOMPARE(window.size(), QSize(400, 800));
        const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0, window.x(), window.y(), window.width(), window.height());
        QDir().mkpath(QStringLiteral(KIVO_SCREENS_OUT));
        shot.save(QStringLiteral(KIVO_SCREENS_OUT "/windows-wine-backend-error.png"));

        QByteArray secondOut;
        QCOMPARE(run(program(), {}, &secondOut, programEnv(QStringLiteral("program"))), 0);
        QVERIFY2(first.waitFor("Main: another instance asked for the window", 30000), first.out.constData());
        QVERIFY(first.process.state() == QProcess::Running);

        QCOMPARE(run(QStringLiteral("taskkill"), {QStringLiteral("/F"), QStringLiteral("/IM"), QStringLiteral("kivo_vpn.exe")}), 0);
        QVERIFY(first.ended(30000));
        QVERIFY(QTest::qWaitFor([] { return !portAnswers(54099); }, 10000));
    }

    // The host window from outside: created hidden, still hidden while the engine starts,
    // shown with the engine's first frame, 400 x 800 with the app's window over the whole
    // client area (also after a resize), a font change reloads the engine's fonts, closing
    // hides it to the tray, a second start brings it back, and the exit page's button ends
    // the program with 0 after the window is destroyed.
    void hostWindowFromOutside()
    {
        WineProcess host;
        start(host, probe(), {QStringLiteral("run"), winPath(program())}, programEnv(QStringLiteral("host")));
        QVERIFY2(host.waitFor("engine starting: window", 120000), host.out.constData());
        QVERIFY2(host.out.contains("engine starting: window hidden"), host.out.constData());
        QVERIFY2(host.waitFor("\nwindow shown", 120000), host.out.constData());
        // The engine's first frame came before the window showed.
        QVERIFY2(host.out.indexOf("Main: window shown") >= 0 && host.out.indexOf("Main: window shown") < host.out.indexOf("\nwindow shown"),
                 host.out.constData());

        QCOMPARE(host.ask("geometry", "client"), QStringLiteral("client 400x800 view 0,0 400x800 app 0,0 400x800"));
        QCOMPARE(host.ask("resize 520 680", "client"), QStringLiteral("client 520x680 view 0,0 520x680 app 0,0 520x680"));
        QCOMPARE(host.ask("resize 400 800", "client"), QStringLiteral("client 400x800 view 0,0 400x800 app 0,0 400x800"));

        const qsizetype reloads = host.out.count("QtEngine: system fonts reloaded");
        QCOMPARE(host.ask("fontchange", "sent"), QStringLiteral("sent"));
        QVERIFY2(host.waitFor("QtEngine: system fonts reloaded", 10000) && host.out.count("QtEngine: system fonts reloaded") == reloads + 1,
                 host.out.constData());

        // Closing hides it to the tray; the program goes on.
        QCOMPARE(host.ask("close", "posted"), QStringLiteral("posted"));
        QVERIFY(QTest::qWaitFor([&] { return host.ask("visible", "visible") == QLatin1String("visible 0"); }, 20000));
        QByteArray secondOut;
        QCOMPARE(run(program(), {}, &secondOut, programEnv(QStringLiteral("host"))), 0);
        QVERIFY(QTest::qWaitFor([&] { return host.ask("visible", "visible") == QLatin1String("visible 1"); }, 20000));

        // The unconfigured program shows its backend-error page: its button ends the program.
        QTest::qWait(1000);
        const QRect window = windowRect(QStringLiteral("Kivo VPN"));
        QCOMPARE(window.size(), QSize(400, 800));
        const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0, window.x(), window.y(), window.width(), window.height()).toImage();
        const QPoint button = purpleButton(shot);
        if (button.x() < 0)
            shot.save(QStringLiteral(KIVO_SCREENS_OUT "/windows-wine-no-exit-button.png"));
        QVERIFY2(button.x() >= 0, "no exit button on the page");
        QCOMPARE(QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QString::number(window.x() + button.x()),
                                                               QString::number(window.y() + button.y()), QStringLiteral("click"), QStringLiteral("1")}),
                 0);
        QCOMPARE(host.ask("wait", "exit code"), QStringLiteral("exit code 0"));
        QVERIFY(host.ended(30000));
        QVERIFY(QTest::qWaitFor([] { return !portAnswers(54099); }, 10000));
    }

    // The tray's menu opens on the first right click in every state. (A popup of a program that does not have
    // the foreground loses the mouse and closes at once: the tray's right click is the
    // shell's. Under Wine one click in two opened nothing.) The engine opens its ports
    // late, so that the connect stays in its first state for its two attempts of 5 s each.
    void trayMenuOpensInEveryState()
    {
        QProcessEnvironment env = programEnv(QStringLiteral("tray"));
        env.insert(QStringLiteral("KIVO_STAND_IN_LISTEN_AFTER_MS"), QStringLiteral("60000"));
        QByteArray out;
        QCOMPARE(run(exe(QStringLiteral("settings_probe.exe")),
                     {env.value(QStringLiteral("KIVO_DATA_DIR")), QStringLiteral("write"), QStringLiteral("mz_vless_link"), linkText}, &out),
                 0);
        WineProcess app;
        start(app, program(), {}, env);
        QVERIFY2(app.waitFor("Main: window shown", 120000), app.seen());
        QVERIFY2(QTest::qWaitFor([&] { return trayIcons() == 1; }, 30000), "no tray icon was docked");
        const QPoint icon = trayIconRects().constFirst().center();
        const auto failedConnects = [&app] {
            app.seen();
            return app.out.count("VpnProvider: Connection attempt 2 failed");
        };
        // Opened and closed as a user does, the pointer away in between.
        const auto opensEachTime = [&](const char *state, int times) {
            for (int click = 1; click <= times; ++click) {
                if (!rightClickMenu(icon)) {
                    qWarning("%s: right click %d opened nothing", state, click);
                    return false;
                }
                if (!closeMenu() || !xdotool({QStringLiteral("mousemove"), QStringLiteral("640"), QStringLiteral("600")}))
                    return false;
                QTest::qWait(500);
            }
            return true;
        };

        QVERIFY(opensEachTime("disconnected", 5));

        // Connecting (Ctrl+Alt+V), it opens too.
        QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+v")}));
        QTest::qWait(1000);
        QVERIFY(opensEachTime("connecting", 2));
        QCOMPARE(failedConnects(), 0);
        QVERIFY2(app.waitFor("VpnProvider: Connection attempt 2 failed", 60000), app.seen());
        QVERIFY(opensEachTime("error", 3));

        // And connecting again.
        QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+v")}));
        QTest::qWait(1000);
        QVERIFY(opensEachTime("connecting again", 2));
        QCOMPARE(failedConnects(), 1);
        QCOMPARE(run(QStringLiteral("taskkill"), {QStringLiteral("/F"), QStringLiteral("/IM"), QStringLiteral("kivo_vpn.exe")}), 0);
        QVERIFY(app.ended(30000));
        QVERIFY(QTest::qWaitFor([] { return !portAnswers(54099); }, 10000));
    }

    // The end of the user's session reaches the host window: the program cleans up as on
    // an interrupt and ends with exit code 0. Not connected, the user's own proxy is left
    // exactly as it is.
    void sessionEndCleansUp()
    {
        WineProcess host;
        start(host, probe(), {QStringLiteral("run"), winPath(program())}, programEnv(QStringLiteral("session")));
        QVERIFY2(host.waitFor("\nwindow shown", 120000), host.out.constData());
        QVERIFY2(host.waitFor("Main: started", 60000), host.out.constData());
        // The user's own proxy, which the start-up's repair leaves alone.
        regAdd(kInternet, QStringLiteral("ProxyServer"), QStringLiteral("REG_SZ"), QStringLiteral("10.20.30.40:3128"));
        regAdd(kInternet, QStringLiteral("ProxyEnable"), QStringLiteral("REG_DWORD"), QStringLiteral("1"));

        QCOMPARE(host.ask("endsession", "query"), QStringLiteral("query 1"));
        QVERIFY2(host.waitFor("ShutdownSignals: the session is ending, cleaning up before the exit", 20000),
                 host.out.constData());
        QCOMPARE(host.ask("wait", "exit code"), QStringLiteral("exit code 0"));
        QVERIFY(host.ended(30000));
        QCOMPARE(regValue(kInternet, QStringLiteral("ProxyEnable")), QStringLiteral("0x1"));
        QCOMPARE(regValue(kInternet, QStringLiteral("ProxyServer")), QStringLiteral("10.20.30.40:3128"));
        QVERIFY(QTest::qWaitFor([] { return !portAnswers(54099); }, 10000));
    }

    // Without the app's folder the engine cannot start: exit code 1, no window ever shown.
    // Without one of the libraries it imports, Windows refuses to start the program at all.
    void hostWithoutItsPieces()
    {
        struct Row {
            const char *left;
            bool started;
        };
        for (const Row &row : {Row{"data", true}, Row{"Qt6Widgets.dll", false}}) {
            const QString copy = deliverableWithout(QString::fromLatin1(row.left));
            QVERIFY2(!copy.isEmpty(), row.left);
            QVERIFY2(!QFileInfo::exists(copy + u'/' + QString::fromLatin1(row.left)), qPrintable(copy));
            // Only the copy's own folder to load from.
            QProcessEnvironment env = programEnv(QStringLiteral("pieces"));
            env.insert(QStringLiteral("WINEPATH"), QString());
            WineProcess host;
            start(host, probe(), {QStringLiteral("run"), winPath(copy + QStringLiteral("/kivo_vpn.exe"))}, env);
            QVERIFY2(host.waitFor("exit code", 120000), host.out.constData());
            QVERIFY2(host.out.contains("window never shown"), host.out.constData());
            QVERIFY2(!host.out.contains("engine starting"), host.out.constData());
            const QString code = QString::fromUtf8(host.out.mid(host.out.indexOf("exit code ") + 10)).section(u'\n', 0, 0).trimmed();
            if (row.started) {
                QCOMPARE(code, QStringLiteral("1"));
                QVERIFY2(host.out.contains("QtEngine: the app's assets are missing"), host.out.constData());
            } else {
                // STATUS_DLL_NOT_FOUND from the loader: none of the program's own code ran.
                QCOMPARE(code, QString::number(0xC0000135u));
                QVERIFY2(!host.out.contains("Main:"), host.out.constData());
            }
            QVERIFY(host.ended(30000));
        }
    }

    // The program file: icon group 101 (one 256 x 256 PNG), the version block, the manifest,
    // and the backend plug-ins' registration functions exported by name.
    void programResources()
    {
        QByteArray out;
        QCOMPARE(run(probe(), {QStringLiteral("resources"), winPath(program())}, &out), 0);
        const QStringList lines = QString::fromUtf8(out).split(u'\n', Qt::SkipEmptyParts).replaceInStrings(QStringLiteral("\r"), QString());
        const QStringList expected = {
            QStringLiteral("icon groups: 101"),
            QStringLiteral("icon 101: 256x256 32 bits png"),
            QStringLiteral("file version 4.0.0.1"),
            QStringLiteral("translation 0409 04e4"),
            QStringLiteral("CompanyName: com.kivo"),
            QStringLiteral("FileDescription: kivo_vpn"),
            QStringLiteral("FileVersion: 4.0.0+1"),
            QStringLiteral("InternalName: kivo_vpn"),
            QStringLiteral("OriginalFilename: kivo_vpn.exe"),
            QStringLiteral("ProductName: kivo_vpn"),
            QStringLiteral("ProductVersion: 4.0.0+1"),
            QStringLiteral("export DocumentDatabasePluginRegisterWithRegistrar: yes"),
            QStringLiteral("export AuthenticationPluginRegisterWithRegistrar: yes"),
            QStringLiteral("export BackendCorePluginRegisterWithRegistrar: yes"),
        };
        for (const QString &line : expected)
            QVERIFY2(lines.contains(line), qPrintable(QStringLiteral("missing \"%1\" in:\n%2").arg(line, lines.join(u'\n'))));
        const QString manifest = lines.filter(QStringLiteral("manifest: ")).value(0);
        QVERIFY2(manifest.contains(QLatin1String("level=\"asInvoker\" uiAccess=\"false\""))
                     && manifest.contains(QLatin1String("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"))
                     && !manifest.contains(QLatin1String("dpiAware")),
                 qPrintable(manifest));
    }

    // Connect: the engine runs and the proxy points at it, written by reg.exe; disconnect:
    // the engine ends and the user's own values are back exactly. Then a client killed
    // while connected: its proxy stays on (nothing could switch it off) until the next
    // start (with the same data folder) puts the user's values back from the journal and
    // ends the orphaned engine.
    void engineRoadWithReg()
    {
        const QString engines = engineDir();
        QVERIFY(!engines.isEmpty());
        const QString work = m_dir.filePath(QStringLiteral("work"));
        const QString state = m_dir.filePath(QStringLiteral("state"));
        QDir().mkpath(work);
        QDir().mkpath(state);
        const QStringList args{winPath(engines), winPath(work), winPath(state), linkText};
        // The user's own values: off, a server of their own, no bypass list.
        regAdd(kInternet, QStringLiteral("ProxyEnable"), QStringLiteral("REG_DWORD"), QStringLiteral("0"));
        regAdd(kInternet, QStringLiteral("ProxyServer"), QStringLiteral("REG_SZ"), QStringLiteral("10.20.30.40:3128"));
        run(QStringLiteral("reg"), {QStringLiteral("delete"), kInternet, QStringLiteral("/v"), QStringLiteral("ProxyOverride"), QStringLiteral("/f")});
        const auto values = [this] {
            return QStringList{regValue(kInternet, QStringLiteral("ProxyEnable")), regValue(kInternet, QStringLiteral("ProxyServer")),
                               regValue(kInternet, QStringLiteral("ProxyOverride"))};
        };
        const QStringList users = values();

        WineProcess helper;
        start(helper, exe(QStringLiteral("engine_road_helper.exe")), args);
        QVERIFY2(helper.waitFor("started", 120000), helper.out.constData());
        QCOMPARE(regValue(kInternet, QStringLiteral("ProxyEnable")), QStringLiteral("0x1"));
        QCOMPARE(regValue(kInternet, QStringLiteral("ProxyServer")), QStringLiteral("127.0.0.1:10809"));
        // Local addresses and the link's server go around the proxy.
        const QStringList bypass = regValue(kInternet, QStringLiteral("ProxyOverride")).split(QLatin1Char(';'));
        QVERIFY2(bypass.contains(QLatin1String("<local>")) && bypass.contains(QLatin1String("192.0.2.10")), qPrintable(bypass.join(u' ')));
        QVERIFY(portAnswers(10809));
        QFile invocation(work + QStringLiteral("/.invocation"));
        QVERIFY(invocation.open(QIODevice::ReadOnly));
        QCOMPARE(invocation.readAll().trimmed(), QByteArray("run -c config.json"));

        helper.process.write("stop\n");
        QVERIFY2(helper.waitFor("stopped", 60000), helper.out.constData());
        QVERIFY(helper.ended(30000));
        QCOMPARE(helper.process.exitCode(), 0);
        QCOMPARE(values(), users);
        QVERIFY(QTest::qWaitFor([] { return !portAnswers(10809); }, 20000));

        WineProcess killed;
        start(killed, exe(QStringLiteral("engine_road_helper.exe")), args);
        QVERIFY2(killed.waitFor("started", 120000), killed.out.constData());
        QCOMPARE(run(QStringLiteral("taskkill"), {QStringLiteral("/F"), QStringLiteral("/IM"), QStringLiteral("engine_road_helper.exe")}), 0);
        QVERIFY(killed.ended(30000));
        QCOMPARE(regValue(kInternet, QStringLiteral("ProxyEnable")), QStringLiteral("0x1"));
        QVERIFY(portAnswers(10809));

        WineProcess next;
        start(next, program(), {}, programEnv(QStringLiteral("state")));
        QVERIFY2(next.waitFor("Main: started", 120000), next.out.constData());
        QVERIFY2(next.waitFor("VpnWindowsService: Detected stale proxy from previous crash, cleaning up", 60000),
                 next.out.constData());
        QVERIFY(QTest::qWaitFor([&] { return values() == users; }, 30000));
        // The sweep's "taskkill /F /IM xray.exe /T" ends the orphaned engine on Windows; Wine's
        // taskkill refuses "/T", so here the engine outlives the sweep and is ended by hand.
        QCOMPARE(run(QStringLiteral("taskkill"), {QStringLiteral("/F"), QStringLiteral("/IM"), QStringLiteral("xray.exe")}), 0);
        QVERIFY(QTest::qWaitFor([] { return !portAnswers(10809); }, 30000));
        QCOMPARE(run(QStringLiteral("taskkill"), {QStringLiteral("/F"), QStringLiteral("/IM"), QStringLiteral("kivo_vpn.exe")}), 0);
        QVERIFY(next.ended(30000));
    }

    // The device information field by field: without the SQM client's machine id (as on
    // some installations) the computer name still reads, so the device is still recorded.
    void deviceInformationWithoutAMachineId_data()
    {
        QTest::addColumn<QString>("machineId"); // empty: the value is absent
        QTest::newRow("machine id present") << "{0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9}";
        QTest::newRow("machine id absent") << "";
    }

    void deviceInformationWithoutAMachineId()
    {
        QFETCH(QString, machineId);
        const QString key = QStringLiteral("HKLM\\SOFTWARE\\Microsoft\\SQMClient");
        run(QStringLiteral("reg"), {QStringLiteral("delete"), key, QStringLiteral("/v"), QStringLiteral("MachineId"),
                                    QStringLiteral("/f"), QStringLiteral("/reg:64")});
        if (!machineId.isEmpty()) {
            QCOMPARE(run(QStringLiteral("reg"), {QStringLiteral("add"), key, QStringLiteral("/v"), QStringLiteral("MachineId"),
                                                 QStringLiteral("/t"), QStringLiteral("REG_SZ"), QStringLiteral("/d"), machineId,
                                                 QStringLiteral("/f"), QStringLiteral("/reg:64")}),
                     0);
        }
        QByteArray out;
        QCOMPARE(run(exe(QStringLiteral("device_probe.exe")), {}, &out), 0);
        const QString text = QString::fromLocal8Bit(out);
        if (machineId.isEmpty())
            QVERIFY2(text.contains(QStringLiteral("device id unreadable: Exception: machine id not readable")), out.constData());
        else
            QVERIFY2(text.contains(QStringLiteral("device id: ") + machineId), out.constData());
        const QRegularExpression name(QStringLiteral("^computer name: (\\S+)\\s*$"), QRegularExpression::MultilineOption);
        QVERIFY2(name.match(text).hasMatch(), out.constData());
        QVERIFY2(text.contains(QStringLiteral("os: windows")), out.constData());
    }

    // The settings store: what one process writes, sealed with DPAPI, a new process reads.
    void settingsStoreAcrossARestart()
    {
        const QString dir = m_dir.filePath(QStringLiteral("store"));
        QDir().mkpath(dir);
        QByteArray out;
        QCOMPARE(run(exe(QStringLiteral("settings_probe.exe")),
                     {winPath(dir), QStringLiteral("write"), QStringLiteral("bypass_domains"), QStringLiteral("secret-example.test")},
                     &out),
                 0);
        QFile file(dir + QStringLiteral("/settings.dat"));
        QVERIFY2(file.open(QIODevice::ReadOnly), out.constData());
        const QByteArray sealed = file.readAll();
        QVERIFY(!sealed.isEmpty());
        QVERIFY(!sealed.contains("secret-example.test"));
        QVERIFY(!sealed.contains("bypass_domains"));
        file.close();

        QCOMPARE(run(exe(QStringLiteral("settings_probe.exe")), {winPath(dir), QStringLiteral("read"), QStringLiteral("bypass_domains")}, &out), 0);
        QVERIFY2(out.contains("value: secret-example.test"), out.constData());
        QCOMPARE(run(exe(QStringLiteral("settings_probe.exe")), {winPath(dir), QStringLiteral("read"), QStringLiteral("other")}, &out), 0);
        QVERIFY2(out.contains("absent"), out.constData());
    }
};

int main(int argc, char **argv)
{
    return execOnPrivateDisplay(argc, argv, [](const Xvfb &) -> std::unique_ptr<QObject> { return std::make_unique<TestWinProgram>(); });
}

#include "tst_win_program.moc"

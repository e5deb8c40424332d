// The demo as a user meets it, on a real X server and driven by real input (xdotool's
// pointer, the close message a window manager sends): the window on the demo stack opens on
// the home screen (the demo's address is verified), its power button connects through the
// stack and disconnects, the server picker and the settings page open and close. Then the
// demo program itself, connected, is ended each way a user ends it and leaves nothing
// running; and its serve mode hands the program a configuration that works.
// Each state is photographed into the test's output folder and checked by pixel probes.
#include "demo_stack.h"
#include "demo_window.h"

#include "core/app_config.h"
#include "core/log.h"
#include "peers/peer_process.h"
#include "services/auth_service.h"
#include "services/vpn_provider.h"
#include "support/wait.h"
#include "support/xvfb_main.h"
#include "theme/app_theme.h"
#include "win/wine_session.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <xcb/xcb.h>

using namespace kivo;
using namespace kivo::test;

namespace {

test::Xvfb *g_xvfb = nullptr;
const QString kPassword = QStringLiteral("Window-Pass-8642");
const char *const kUserProxy = "desktop proxy restored: manual, http 10.20.30.40:3128";

// Many pixels of `colour` (give or take antialiasing) in `area`: a text or icon painted in it.
bool paintedIn(const QImage &image, const QRect &area, QRgb colour)
{
    int hits = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QRgb p = image.pixel(x, y);
            if (std::abs(qRed(p) - qRed(colour)) < 40 && std::abs(qGreen(p) - qGreen(colour)) < 40
                && std::abs(qBlue(p) - qBlue(colour)) < 40)
                ++hits;
        }
    }
    return hits >= 20;
}

// The mean brightness (0 to 255) of `area`.
double brightness(const QImage &image, const QRect &area)
{
    double sum = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x)
            sum += qGray(image.pixel(x, y));
    }
    return sum / double(area.width() * area.height());
}

// Where a widget is drawn, in its top-level window's pixels.
QRect inWindow(const QWidget *w)
{
    return QRect(w->mapTo(w->window(), QPoint(0, 0)), w->size());
}

// The screen's pixels of the window at `frame` (screen coordinates), as a user sees them.
QImage grab(const QRect &frame)
{
    return QGuiApplication::primaryScreen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height()).toImage();
}

// A real pointer click on the screen.
bool clickAt(const QPoint &global)
{
    return g_xvfb->xdotool({QStringLiteral("mousemove"), QString::number(global.x()),
                            QString::number(global.y()), QStringLiteral("click"), QStringLiteral("1")})
        == 0;
}

bool click(const QWidget *w)
{
    return w && clickAt(w->mapToGlobal(w->rect().center()));
}

// What a window manager sends when its close button is pressed.
bool askToClose(quint32 window)
{
    xcb_connection_t *c = xcb_connect(qPrintable(g_xvfb->display()), nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return false;
    }
    const auto atom = [c](const char *name) {
        xcb_intern_atom_reply_t *r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr);
        const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
        free(r);
        return a;
    };
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atom("WM_PROTOCOLS");
    event.data.data32[0] = atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&event));
    // A round trip before the connection goes: an X server that finds a client gone
    // closes it without running what it sent last, which a busy server (the flame
    // repainting the window) has not read yet.
    xcb_get_input_focus_reply_t *reply = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
    const bool ok = reply != nullptr;
    free(reply);
    xcb_disconnect(c);
    return ok;
}

// One process of the stack, by pid and the kernel's start time (which tells it from a
// later process with the same pid).
struct Proc {
    qint64 pid = 0;
    qint64 started = 0;
    QString name;
    bool alive() const { return processStartTime(pid) == started; }
};

QList<Proc> descendants(qint64 root)
{
    QList<Proc> out;
    QList<qint64> todo{root};
    while (!todo.isEmpty()) {
        const qint64 p = todo.takeFirst();
        for (const QString &task : QDir(QStringLiteral("/proc/%1/task").arg(p)).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile f(QStringLiteral("/proc/%1/task/%2/children").arg(p).arg(task));
            if (!f.open(QIODevice::ReadOnly))
                continue;
            for (const QByteArray &c : f.readAll().split(' ')) {
                if (c.trimmed().isEmpty())
                    continue;
                Proc child;
                child.pid = c.trimmed().toLongLong();
                child.started = processStartTime(child.pid);
                QFile comm(QStringLiteral("/proc/%1/comm").arg(child.pid));
                if (comm.open(QIODevice::ReadOnly))
                    child.name = QString::fromUtf8(comm.readAll().trimmed());
                out << child;
                todo << child.pid;
            }
        }
    }
    return out;
}

QStringList names(const QList<Proc> &procs)
{
    QStringList n;
    for (const Proc &p : procs)
        n << QStringLiteral("%1 (%2)").arg(p.name).arg(p.pid);
    return n;
}

// The demo program, started as the README's command starts it, with its output kept.
struct DemoRun {
    QProcess process;
    QByteArray out;

    void start(const QStringList &args, bool ownEmulators)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        if (ownEmulators)
            env.remove(QStringLiteral("KIVO_EMULATORS"));
        env.remove(QStringLiteral("KIVO_DEMO_HEADLESS"));
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral(KIVO_DEMO), args);
    }
    bool waitFor(const QByteArray &text, int ms)
    {
        return QTest::qWaitFor([&] {
            out += process.readAll();
            return out.contains(text) || process.state() == QProcess::NotRunning;
        }, ms) && out.contains(text);
    }
    // The end of the output, for a failure's message (which QTest cuts short).
    QByteArray tail() const { return out.right(900); }
    bool ended(int ms)
    {
        const bool done = QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, ms);
        out += process.readAll();
        return done;
    }
    // A case that failed half-way still leaves nothing: the demo is asked to end, and
    // what it started goes with it.
    ~DemoRun()
    {
        if (process.state() == QProcess::NotRunning)
            return;
        const QList<Proc> procs = descendants(process.processId());
        process.terminate();
        if (!process.waitForFinished(30000)) {
            process.kill();
            process.waitForFinished(5000);
        }
        for (const Proc &p : procs) {
            if (p.alive())
                ::kill(pid_t(p.pid), SIGKILL);
        }
    }
};

} // namespace

class TstDemoWindow : public QObject {
    Q_OBJECT

    DemoStack stack;
    QDir m_pictures;
    // Where the window's controls are, window-relative, measured on the real window.
    QPoint m_power;
    QPoint m_promotionLater;
    QRect m_promotionTitle;
    QImage m_promotionLook; // the settled promotion's title, as the screen shows it
    QImage m_homeLook;      // the home's heading, disconnected
    QRect m_heading;

    void save(const QImage &picture, const QString &name)
    {
        QVERIFY2(picture.save(m_pictures.filePath(name + QStringLiteral(".png"))), qPrintable(name));
    }

private Q_SLOTS:
    void initTestCase()
    {
        Log::setConsoleEnabled(qEnvironmentVariableIsSet("KIVO_TEST_LOG"));
        QString error;
        QVERIFY2(stack.start(true, &error), qPrintable(error));
        m_pictures.setPath(QStringLiteral(KIVO_PICTURES_OUT));
        QVERIFY(m_pictures.mkpath(QStringLiteral(".")));
    }

    void cleanup()
    {
        QVERIFY2(QTest::qWaitFor([] { return DemoStack::enginePortsFree(); }, 5000), "an engine outlived its test");
    }

    // The demo's window on the demo stack, clicked through as a user would.
    void windowRoad()
    {
        stack.desktop().setUserProxy();
        const QString userProxy = stack.desktop().snapshot();
        std::unique_ptr<ServiceTree> tree = wait(stack.signedInApp(QStringLiteral("window@kivo.test"), kPassword));
        VpnProvider &vpn = tree->vpnProvider();
        {
            DemoWindow demo(*tree);
            MainWindow &w = demo.window();
            const auto find = [&w](const char *name) { return w.findChild<QWidget *>(QLatin1String(name)); };
            const auto shown = [&](const char *name) {
                QWidget *x = find(name);
                return x && x->isVisible();
            };
            const auto picture = [&w] { return grab(w.frameGeometry()); };
            // Nothing moves there any more on the screen.
            const auto settled = [&picture](const QRect &area) {
                const QImage before = picture().copy(area);
                QTest::qWait(50);
                return picture().copy(area) == before;
            };
            demo.show();
            QVERIFY(QTest::qWaitForWindowExposed(&w));

            // The home screen with its power button, not the address verification page.
            QTRY_VERIFY_WITH_TIMEOUT(shown("homeList"), 10000);
            QVERIFY(!shown("verifyEmailPage"));
            auto *heading = w.findChild<QLabel *>(QStringLiteral("statusHeading"));
            QVERIFY(heading);
            QCOMPARE(heading->text(), QStringLiteral("ОТКЛЮЧЕНО"));
            m_heading = inWindow(heading);
            m_power = inWindow(find("fireButton")).center();
            const QRect title = inWindow(find("homeTitle"));
            QTRY_VERIFY_WITH_TIMEOUT(paintedIn(picture(), m_heading, Palette::red), 5000);
            const QImage home = picture();
            save(home, QStringLiteral("1-home"));
            m_homeLook = home.copy(m_heading);
            QVERIFY(!paintedIn(home, m_heading, Palette::green));

            // The promotion a verified user is offered two seconds in, put off.
            QTRY_VERIFY_WITH_TIMEOUT(shown("promotionSheet"), 5000);
            QWidget *sheet = find("promotionSheet");
            QTRY_COMPARE_WITH_TIMEOUT(inWindow(sheet->parentWidget()).bottom(), w.height() - 1, 5000);
            m_promotionTitle = inWindow(find("promotionTitle"));
            QTRY_VERIFY_WITH_TIMEOUT(settled(m_promotionTitle), 5000);
            const QImage promotion = picture();
            save(promotion, QStringLiteral("2-promotion"));
            m_promotionLook = promotion.copy(m_promotionTitle);
            QVERIFY(!paintedIn(promotion, m_heading, Palette::red)); // under the scrim
            QWidget *later = find("promotionLater");
            m_promotionLater = inWindow(later).center();
            QVERIFY(click(later));
            QTRY_VERIFY_WITH_TIMEOUT(!find("sheetOverlay"), 5000);

            // The power button connects through the stack: the desktop's proxy on the engine,
            // a page through it and the tunnel.
            QVERIFY(click(find("fireButton")));
            QTRY_COMPARE_WITH_TIMEOUT(heading->text(), QStringLiteral("ПОДКЛЮЧЕНО"), 15000);
            QCOMPARE(vpn.status(), VpnStatus::connected);
            const DesktopProxy on = stack.desktopProxy();
            QCOMPARE(on.mode, QStringLiteral("manual"));
            QCOMPARE(on.host, QStringLiteral("127.0.0.1"));
            QCOMPARE(on.port, 10809);
            QCOMPARE(wait(stack.fetchThroughDesktopProxy(stack.pageUrl())), QByteArray(DemoStack::kPageText));
            QVERIFY(stack.vless().accessLog().contains(QStringLiteral("127.0.0.1:%1").arg(stack.pageUrl().port())));
            QTRY_VERIFY_WITH_TIMEOUT(paintedIn(picture(), m_heading, Palette::green), 5000);
            save(picture(), QStringLiteral("3-connected"));

            // A second click disconnects: the user's own proxy is back.
            QVERIFY(click(find("fireButton")));
            QTRY_COMPARE_WITH_TIMEOUT(heading->text(), QStringLiteral("ОТКЛЮЧЕНО"), 15000);
            QCOMPARE(vpn.status(), VpnStatus::disconnected);
            QCOMPARE(stack.desktop().snapshot(), userProxy);
            QTRY_VERIFY_WITH_TIMEOUT(paintedIn(picture(), m_heading, Palette::red), 5000);
            save(picture(), QStringLiteral("4-disconnected"));

            // The server picker slides up over a scrim; a click beside it closes it.
            QVERIFY(click(find("serverCard")));
            QTRY_VERIFY_WITH_TIMEOUT(shown("serverPicker"), 5000);
            QWidget *panel = find("serverPicker")->parentWidget();
            QTRY_COMPARE_WITH_TIMEOUT(inWindow(panel).bottom(), w.height() - 1, 5000);
            QTRY_VERIFY_WITH_TIMEOUT(settled(title), 5000);
            const QImage picker = picture();
            save(picker, QStringLiteral("5-server-picker"));
            // The scrim over the header.
            QVERIFY2(brightness(picker, title) < 0.7 * brightness(home, title),
                     qPrintable(QStringLiteral("%1 vs %2").arg(brightness(picker, title)).arg(brightness(home, title))));
            QVERIFY(clickAt(w.mapToGlobal(title.center())));
            QTRY_VERIFY_WITH_TIMEOUT(!find("serverPicker"), 5000);
            QTRY_VERIFY_WITH_TIMEOUT(paintedIn(picture(), m_heading, Palette::red), 5000);
            const QImage closed = picture();
            save(closed, QStringLiteral("6-picker-closed"));
            QVERIFY(std::abs(brightness(closed, title) - brightness(home, title)) < 8);

            // The settings page, and its back arrow home again.
            QVERIFY(click(find("settingsButton")));
            QWidget *settings = nullptr;
            QTRY_VERIFY_WITH_TIMEOUT((settings = find("settingsScreen")) && settings->isVisible()
                                         && inWindow(settings).topLeft() == QPoint(0, 0),
                                     5000);
            auto *back = settings->findChild<QWidget *>(QStringLiteral("backButton"));
            QVERIFY(back && back->isVisible());
            QTRY_VERIFY_WITH_TIMEOUT(!paintedIn(picture(), m_heading, Palette::red), 5000);
            const QImage settingsShot = picture();
            save(settingsShot, QStringLiteral("7-settings"));
            // The back arrow, in the dark theme's white.
            QVERIFY(paintedIn(settingsShot, inWindow(back), 0xFFFFFFFF));
            QVERIFY(click(back));
            QTRY_VERIFY_WITH_TIMEOUT(!find("settingsScreen"), 5000);
            QTRY_VERIFY_WITH_TIMEOUT(paintedIn(picture(), m_heading, Palette::red), 5000);
            save(picture(), QStringLiteral("8-home-again"));
            QVERIFY(shown("homeList"));
        }
        wait(DemoStack::shutDown(std::move(tree)));
    }

    // The demo program, connected through its window, ended each way a user ends it: it
    // disconnects first and puts the desktop's proxy back, and no process of its stack is
    // left (the engine, the VLESS server and, with emulators of its own, node and java).
    // Each run starts right after the one before: nothing holds the engine's ports.
    void demoEndsCleanly_data()
    {
        QTest::addColumn<int>("signal"); // 0: the window's close button
        QTest::addColumn<bool>("ownEmulators");
        QTest::newRow("SIGTERM, with emulators of its own") << int(SIGTERM) << true;
        QTest::newRow("SIGINT") << int(SIGINT) << false;
        QTest::newRow("SIGHUP") << int(SIGHUP) << false;
        QTest::newRow("the window closed") << 0 << false;
    }

    void demoEndsCleanly()
    {
        QFETCH(int, signal);
        QFETCH(bool, ownEmulators);
        QVERIFY2(!m_power.isNull(), "windowRoad measures where the window's controls are");

        DemoRun demo;
        demo.start({}, ownEmulators);
        QVERIFY2(demo.waitFor("==> Opening the window", 120000), demo.tail().constData());
        QVERIFY(demo.out.contains("demo@kivo.test, address verified"));
        QVERIFY(demo.out.contains("address verified: yes"));

        // The window as the demo shows it, found on the screen like any other.
        QProcess search;
        search.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
        search.start(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--onlyvisible"),
                                                 QStringLiteral("--pid"), QString::number(demo.process.processId()),
                                                 QStringLiteral("--name"), QStringLiteral("^Kivo VPN$")});
        QVERIFY(search.waitForFinished(20000));
        const quint32 window = search.readAllStandardOutput().trimmed().split('\n').value(0).toUInt();
        QVERIFY(window != 0);
        QProcess geometry;
        geometry.start(QStringLiteral("xdotool"), {QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), QString::number(window)});
        QVERIFY(geometry.waitForFinished(10000));
        QRect frame;
        for (const QByteArray &line : geometry.readAllStandardOutput().split('\n')) {
            const QList<QByteArray> kv = line.split('=');
            if (kv.size() != 2)
                continue;
            if (kv[0] == "X")
                frame.moveLeft(kv[1].toInt());
            else if (kv[0] == "Y")
                frame.moveTop(kv[1].toInt());
        }
        frame.setSize(QSize(MainWindow::kWidth, MainWindow::kHeight));

        // Home; the promotion comes (looking as it did in the window above) and is put
        // off; then the power button.
        QTRY_VERIFY_WITH_TIMEOUT(grab(frame).copy(m_heading) == m_homeLook, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(grab(frame).copy(m_promotionTitle) == m_promotionLook, 8000);
        QVERIFY(clickAt(frame.topLeft() + m_promotionLater));
        QTRY_VERIFY_WITH_TIMEOUT(grab(frame).copy(m_heading) == m_homeLook, 5000);
        QVERIFY(clickAt(frame.topLeft() + m_power));
        QVERIFY2(demo.waitFor("window: connected, desktop proxy: manual, http 127.0.0.1:10809", 15000), demo.tail().constData());
        QTRY_VERIFY_WITH_TIMEOUT(paintedIn(grab(frame), m_heading, Palette::green), 5000);
        save(grab(frame), QStringLiteral("9-demo-connected-%1").arg(signal));

        const QList<Proc> procs = descendants(demo.process.processId());
        const QString all = names(procs).join(QStringLiteral(", "));
        QVERIFY2(all.contains(QLatin1String("xray")), qPrintable(all));  // the engine
        QVERIFY2(all.contains(QLatin1String("v2ray")), qPrintable(all)); // the VLESS server
        QCOMPARE(all.contains(QLatin1String("node")), ownEmulators);
        QCOMPARE(all.contains(QLatin1String("java")), ownEmulators);

        if (signal != 0)
            QCOMPARE(::kill(pid_t(demo.process.processId()), signal), 0);
        else
            QVERIFY(askToClose(window));
        QVERIFY2(demo.ended(60000), demo.tail().constData());
        QCOMPARE(demo.process.exitStatus(), QProcess::NormalExit);
        QVERIFY2(demo.process.exitCode() == 0, demo.tail().constData());
        const qsizetype ending = demo.out.indexOf(signal != 0 ? QByteArray(": ending the demo") : QByteArray("Window closed: ending the demo"));
        QVERIFY2(ending > 0, demo.tail().constData());
        QVERIFY2(demo.out.indexOf("==> Disconnecting first", ending) > ending, demo.tail().constData());
        QVERIFY2(demo.out.indexOf(kUserProxy, ending) > ending, demo.tail().constData());

        // What the engine's adapter started dies with it, a moment later.
        QTRY_VERIFY_WITH_TIMEOUT(std::none_of(procs.begin(), procs.end(), [](const Proc &p) { return p.alive(); }), 5000);
        QVERIFY(DemoStack::enginePortsFree());
    }

    // The serve mode: the stack stays up with the demo account verified, and the file it
    // writes is a configuration the program reads (KIVO_CONFIG) and runs on: the backend,
    // the remote configuration, the sign-in and the panel account over the panel's CA.
    // The Linux command it prints, run in a shell as printed, starts the program on the
    // demo's engine, which trusts the demo's VLESS server: it connects (the user signed in
    // with auto-connect on) and a page comes through the engine's proxy, 127.0.0.1:10809.
    // Beside it, the Windows program's file names the same files as Wine's drive Z: does,
    // with an engines' folder of the demo's own that holds the Windows stand-in engine as
    // xray.exe; the Windows program under Wine starts on it as it is. Ctrl+C ends it; the
    // files and the folder go with the stack.
    void serveMode()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("kivo_config.json"));
        const QString wineFile = dir.filePath(QStringLiteral("kivo_config-wine.json"));
        DemoRun demo;
        demo.start({QStringLiteral("--serve"), file}, false);
        QVERIFY2(demo.waitFor("==> Serving until Ctrl+C", 120000), demo.tail().constData());
        QVERIFY2(demo.out.contains("demo@kivo.test, address verified"), demo.tail().constData());
        QVERIFY2(demo.out.contains("==> Configuration for the program: " + file.toUtf8()), demo.tail().constData());
        QVERIFY2(demo.out.contains("==> Configuration for the Windows program under Wine: " + wineFile.toUtf8()),
                 demo.tail().constData());
        QVERIFY2(demo.out.contains("KIVO_CONFIG='" + winPath(wineFile).toUtf8() + "'"), demo.tail().constData());
        const QList<Proc> procs = descendants(demo.process.processId());
        QVERIFY2(names(procs).join(QStringLiteral(", ")).contains(QLatin1String("v2ray")), demo.tail().constData());

        // The Windows program's file: every file the Linux one names, as Wine names it,
        // everything else the same; and the engines' folder where the stand-in is built.
        const auto json = [](const QString &name) {
            QFile f(name);
            return f.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(f.readAll()).object() : QJsonObject();
        };
        const QJsonObject linuxConfig = json(file);
        QJsonObject wineConfig = json(wineFile);
        QVERIFY(!linuxConfig.isEmpty());
//        QVERIFY(QFile::exists(linuxConfig.value(QLatin1String("engine_dir")).toString() + QStringLiteral("/xray")));
        const bool standIn = QFile::exists(DemoStack::windowsStandInEngine());
        QCOMPARE(wineConfig.contains(QLatin1String("engine_dir")), standIn);
        QString wineEngines;
        if (standIn) {
            const QString engineDir = wineConfig.take(QLatin1String("engine_dir")).toString();
            QVERIFY2(engineDir.startsWith(QLatin1String("Z:\\")), qPrintable(engineDir));
            wineEngines = QString(engineDir.mid(2)).replace(QLatin1Char('\\'), QLatin1Char('/'));
            QFile engine(wineEngines + QStringLiteral("/xray.exe"));
            QFile built(DemoStack::windowsStandInEngine());
            QVERIFY(engine.open(QIODevice::ReadOnly) && built.open(QIODevice::ReadOnly));
            QVERIFY(engine.readAll() == built.readAll());
        }
        QJsonObject sameInBoth = linuxConfig;
        sameInBoth.remove(QLatin1String("engine_dir"));
        QCOMPARE(wineConfig.keys(), sameInBoth.keys());
        for (const QString &key : sameInBoth.keys()) {
            const QString value = linuxConfig.value(key).toString();
            QCOMPARE(wineConfig.value(key).toString(), value.startsWith(QLatin1Char('/')) ? winPath(value) : value);
        }
        QVERIFY(linuxConfig.value(QLatin1String("panel_ca_file")).toString().startsWith(QLatin1Char('/')));

        AppConfig config = AppConfig::loadFrom(file, QProcessEnvironment());
        QVERIFY(config.fileLoaded);
        QVERIFY(QFile::exists(config.panelCaFile));
        QVERIFY(config.captivePortalHost.startsWith(QLatin1String("127.0.0.1:")));
        // The program's own data folder (this test's private home): the printed command
        // finds the user signed in there.
        const QString home = qEnvironmentVariable("HOME");
        config.dataDir = home + QStringLiteral("/.local/share/kivo_vpn");
        std::unique_ptr<ServiceTree> tree =
            wait(stack.signIn(config, QString::fromLatin1(DemoStack::kDemoEmail), QString::fromLatin1(DemoStack::kDemoPassword)));
        QVERIFY(tree->configLoaded());
        QVERIFY(tree->authService().currentUser() && tree->authService().currentUser()->emailVerified);
        QVERIFY(tree->vpnProvider().currentLink().value_or(QString()).startsWith(QLatin1String("vless://")));
        wait(tree->vpnProvider().setAutoConnect(true));
        wait(DemoStack::shutDown(std::move(tree)));

        const QRegularExpression printed(QStringLiteral("\\n    Linux:   ([^\\n]+)\\n"));
        const QString command = printed.match(QString::fromUtf8(demo.out)).captured(1);
        QVERIFY2(command.contains(QLatin1String("KIVO_CONFIG=")), demo.tail().constData());
        const QUrl page(QRegularExpression(QStringLiteral("web page: +(\\S+)")).match(QString::fromUtf8(demo.out)).captured(1));
        stack.desktop().setUserProxy();
        const QString userProxy = stack.desktop().snapshot();
        QProcess program;
        QProcessEnvironment session = QProcessEnvironment::systemEnvironment();
        session.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
        // This test's own stack trusts its VLESS server that way; a user's session does not.
        session.remove(QStringLiteral("SSL_CERT_FILE"));
        program.setProcessEnvironment(session);
        program.setProcessChannelMode(QProcess::MergedChannels);
        program.start(QStringLiteral("bash"), {QStringLiteral("-c"), command});
        const auto ended = qScopeGuard([&program] {
            program.terminate();
            if (!program.waitForFinished(10000))
                program.kill();
        });
        QByteArray said;
        const bool connected = QTest::qWaitFor([&] {
            said += program.readAll();
            const DesktopProxy p = stack.desktopProxy();
            return (p.host == QLatin1String("127.0.0.1") && p.port == 10809) || program.state() == QProcess::NotRunning;
        }, 30000);
        QVERIFY2(connected && program.state() == QProcess::Running, (said + program.readAll()).right(1500).constData());
        QCOMPARE(wait(stack.fetchThroughDesktopProxy(page)), QByteArray(DemoStack::kPageText));
        // The shell ran the command in its own place: the signal reaches the program.
        QFile comm(QStringLiteral("/proc/%1/comm").arg(program.processId()));
        QVERIFY(comm.open(QIODevice::ReadOnly));
        QCOMPARE(comm.readAll().trimmed(), QByteArray("kivo_vpn"));
        QCOMPARE(::kill(pid_t(program.processId()), SIGTERM), 0);
        QVERIFY(program.waitForFinished(10000));
        QCOMPARE(program.exitCode(), 0);
        QCOMPARE(stack.desktop().snapshot(), userProxy);

#ifdef KIVO_WIN_DELIVERABLE
        // The Windows program under Wine reads the file and its remote configuration from
        // the stack, and shows its window (the whole road in it is tst_win_road's).
        WineSession wine;
        wine.init(QStringLiteral(KIVO_WIN_DELIVERABLE));
        QTemporaryDir data;
        QProcessEnvironment extra;
        extra.insert(QStringLiteral("KIVO_CONFIG"), winPath(wineFile));
        extra.insert(QStringLiteral("KIVO_DATA_DIR"), winPath(data.path()));
        WineProcess app;
        wine.start(app, QStringLiteral(KIVO_WIN_DELIVERABLE "/kivo_vpn.exe"), {}, extra);
        QVERIFY2(app.waitFor("Main: started (configLoaded: true)", 60000), app.seen());
        QVERIFY2(app.out.contains("Main: configuration " + winPath(wineFile).toUtf8() + " (loaded)"), app.seen());
        QVERIFY2(app.waitFor("Main: window shown", 30000), app.seen());
        QCOMPARE(wine.killAll(QStringLiteral("kivo_vpn.exe")), 0);
        QVERIFY(app.ended(30000));
        WineSession::endServer();
#endif

        QCOMPARE(::kill(pid_t(demo.process.processId()), SIGINT), 0);
        QVERIFY2(demo.ended(60000), demo.tail().constData());
        QCOMPARE(demo.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(demo.process.exitCode(), 0);
        QVERIFY(!QFile::exists(file));
        QVERIFY(!QFile::exists(wineFile));
        if (standIn)
            QVERIFY(!QFileInfo::exists(wineEngines));
        QVERIFY(std::none_of(procs.begin(), procs.end(), [](const Proc &p) { return p.alive(); }));
    }
};

int main(int argc, char **argv)
{
    return test::execOnXvfb<QApplication, TstDemoWindow>(argc, argv, QStringLiteral("1280x1024x24"), &g_xvfb);
}

#include "tst_demo_window.moc"

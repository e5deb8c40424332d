// The Windows program's road under Wine on a private X server, against the demo stack on
// loopback: the panel service's trust in a panel's certificate (the same rows as on Linux,
// through a probe built on the program's own services), and the whole road through the
// real kivo_vpn.exe's window on the configuration the demo's serve mode writes for it:
// sign-in with the demo account typed and clicked in (the typed address and the password's
// dots seen on the screen), the home screen, connect (the panel over HTTPS with its own
// CA, the stand-in engine as xray.exe, the proxy in the registry), disconnect and sign-out.
#include "demo_stack.h"
#include "peers/peer_process.h"
#include "support/xvfb.h"
#include "win/wine_session.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPixmap>
#include <QRegularExpression>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstdlib>

using namespace kivo;
using namespace kivo::test;

namespace {

const QString kPanelToken = QStringLiteral("wine-probe-panel-admin-token");
// The demo's account.
const QString kEmail = QString::fromLatin1(DemoStack::kDemoEmail);
const QString kPassword = QString::fromLatin1(DemoStack::kDemoPassword);

// The theme's purple, plain or anti-aliased at the edge of an icon.
bool isPurple(const QColor &c)
{
    return c.blue() >= 200 && c.red() >= 90 && c.red() <= 170 && c.green() >= 80 && c.green() <= 160;
}

// The status heading's red (not connected) and green (connected), the sign-out's red.
bool isRed(const QColor &c)
{
    return c.red() >= 200 && c.green() <= 110 && c.blue() <= 130;
}
bool isGreen(const QColor &c)
{
    return c.green() >= 180 && c.red() <= 90 && c.blue() <= 170;
}
// The power button's flame, lit or dim: warm, well above the page's grey.
bool isFlame(const QColor &c)
{
    return c.red() >= 60 && c.red() >= c.blue() + 25 && c.red() >= c.green();
}
// The settings icon and the page's grey glyphs.
bool isLightGrey(const QColor &c)
{
    return c.red() >= 120 && std::abs(c.red() - c.green()) <= 30 && std::abs(c.red() - c.blue()) <= 40;
}

// The muted grey of an unticked box's outline.
bool isMuted(const QColor &c)
{
    return std::abs(c.red() - 0x3e) <= 14 && std::abs(c.green() - 0x3e) <= 14 && std::abs(c.blue() - 0x5c) <= 14;
}

// What a typed text and the password's dots are drawn in: the theme's light text colour,
// bright and nearly grey (neither the field's fill, nor its hint, nor its purple border).
bool isTyped(const QColor &c)
{
    return c.red() >= 150 && c.green() >= 150 && c.blue() >= 150;
}

// The bands of rows of `area` that hold pixels `match` takes, top to bottom, each as the
// bounding box of those pixels.
QList<QRect> bands(const QImage &image, const QRect &area, bool (*match)(const QColor &))
{
    QList<QRect> out;
    QRect current;
    for (int y = area.top(); y <= area.bottom() && y < image.height(); ++y) {
        QRect row;
        for (int x = area.left(); x <= area.right() && x < image.width(); ++x) {
            if (match(image.pixelColor(x, y)))
                row |= QRect(x, y, 1, 1);
        }
        if (!row.isEmpty()) {
            current |= row;
        } else if (!current.isEmpty()) {
            out << current;
            current = QRect();
        }
    }
    if (!current.isEmpty())
        out << current;
    return out;
}

} // namespace

class TestWinRoad : public QObject {
    Q_OBJECT
public:
    explicit TestWinRoad(const Xvfb &x) : m_x(x) {}

private:
    QTemporaryDir m_dir;
    WineSession m_wine;
    const Xvfb &m_x;

    static QString program() { return QStringLiteral(KIVO_WIN_DELIVERABLE "/kivo_vpn.exe"); }
    static QString tool(const QString &name) { return QStringLiteral(KIVO_WIN_TOOLS "/") + name; }

    // The demo account on the Auth emulator, its address verified (as the link of the
    // verification mail would); its uid, empty on failure.
    static QString verifiedAccount(DemoStack &stack)
    {
        QString uid = stack.createUser(kEmail, kPassword);
        if (uid.isEmpty()) {
            // Made by an earlier run against the same emulator.
            const QJsonObject body{{QStringLiteral("email"), kEmail}, {QStringLiteral("password"), kPassword},
                                   {QStringLiteral("returnSecureToken"), true}};
            const SyncAnswer a = httpSync("POST", QUrl(stack.auth().accountsOrigin() + QStringLiteral("/v1/accounts:signInWithPassword?key=") +
                                                       QString::fromLatin1(kEmulatorApiKey)),
                                          QJsonDocument(body).toJson(), {{"Content-Type", "application/json"}});
            uid = a.json()[QStringLiteral("localId")].toString();
        }
        // The emulator's admin credential may set the flag directly.
        const QJsonObject update{{QStringLiteral("localId"), uid}, {QStringLiteral("emailVerified"), true}};
        const SyncAnswer a = httpSync("POST", QUrl(stack.auth().accountsOrigin() + QStringLiteral("/v1/accounts:update")),
                                      QJsonDocument(update).toJson(),
                                      {{"Content-Type", "application/json"}, {"Authorization", "Bearer owner"}});
        return a.status == 200 && a.json()[QStringLiteral("emailVerified")].toBool() ? uid : QString();
    }

    // A folder of the Wine user's, named by its variable ("APPDATA"), as a Unix path.
    QString userFolder(const QString &variable)
    {
        QByteArray out;
        if (m_wine.run(QStringLiteral("cmd"), {QStringLiteral("/c"), QStringLiteral("echo"), u'%' + variable + u'%'}, &out) != 0)
            return QString();
        QProcess p;
        p.setProcessEnvironment(m_wine.env);
        p.start(QStringLiteral("winepath"), {QStringLiteral("-u"), QString::fromLocal8Bit(out).trimmed()});
        p.waitForFinished(30000);
        return QDir(QString::fromLocal8Bit(p.readAllStandardOutput()).trimmed()).canonicalPath();
    }

    void click(const QPoint &inWindow)
    {
        const QRect window = windowRect(QStringLiteral("Kivo VPN"));
        QCOMPARE(m_x.xdotool({QStringLiteral("mousemove"), QString::number(window.x() + inWindow.x()),
                              QString::number(window.y() + inWindow.y()), QStringLiteral("click"), QStringLiteral("1")}),
                 0);
    }
    void type(const QString &text)
    {
        QCOMPARE(m_x.xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("40"), text}), 0);
    }

    // The sign-in screen as a user sees it: the e-mail and password fields behind their
    // purple icons, the agreement's box below them, then the main button once it is lit.
    void signIn()
    {
        const QImage screen = shot(QStringLiteral("sign-in"));
        const QList<QRect> icons = bands(screen, QRect(20, 150, 80, 450), isPurple);
        QVERIFY2(icons.size() >= 2, "no e-mail and password fields");
        click(QPoint(200, icons[0].center().y()));
        type(kEmail);
        click(QPoint(200, icons[1].center().y()));
        type(kPassword);
        const QList<QRect> boxes = bands(screen, QRect(20, icons[1].bottom() + 20, 40, 150), isMuted);
        QVERIFY2(!boxes.isEmpty(), "no agreement box");
        click(boxes[0].center());
        QTest::qWait(500); // the main button lights up
        // What was typed shows in the fields: the address as letters, the password as a
        // row of dots (a face that draws no glyphs there leaves the fields looking empty).
        const auto typedIn = [](const QImage &image, const QRect &icon) {
            QRect ink;
            for (const QRect &r : bands(image, QRect(icon.right() + 8, icon.top() - 8, 360 - icon.right(), icon.height() + 16), isTyped))
                ink |= r;
            return ink;
        };
        QImage ticked;
        QRect address, dots;
        const auto filled = [&] {
            ticked = shot(QStringLiteral("sign-in-filled"));
            address = typedIn(ticked, icons[0]);
            dots = typedIn(ticked, icons[1]);
            return address.width() >= 80 && address.height() >= 9 && dots.width() >= 80 && dots.height() <= 8;
        };
        QVERIFY2(QTest::qWaitFor(filled, 5000),
                 qPrintable(QStringLiteral("typed text not shown: the address drawn over %1 x %2, the password over %3 x %4")
                                .arg(address.width()).arg(address.height()).arg(dots.width()).arg(dots.height())));
        QVERIFY(ticked.save(QStringLiteral(KIVO_SCREENS_OUT "/windows-wine-signin.png")));
        QList<QRect> buttons;
        for (const QRect &r : bands(ticked, QRect(0, boxes[0].bottom() + 10, 400, 200), isPurple)) {
            if (r.width() >= 250)
                buttons << r;
        }
        QVERIFY2(!buttons.isEmpty(), "the main button is not lit");
        click(buttons[0].center());
    }

    // The program's window as the screen shows it, kept under `name` in the steps'
    // folder (the last one of each name, for a look after a failure).
    static QImage shot(const QString &name, const QString &folder = QStringLiteral(KIVO_SCREENS_OUT "/steps"))
    {
        const QRect window = windowRect(QStringLiteral("Kivo VPN"));
        const QImage image = QGuiApplication::primaryScreen()
                                 ->grabWindow(0, window.x(), window.y(), window.width(), window.height())
                                 .toImage();
        QDir().mkpath(folder);
        image.save(folder + u'/' + name + QStringLiteral(".png"));
        return image;
    }
    // A picture for the documentation.
    static void picture(const QString &name) { shot(name, QStringLiteral(KIVO_SCREENS_OUT)); }

    // The demo's stack for the program, with the configuration its serve mode writes for
    // the Windows program: the stack's services on loopback, the panel's CA and the
    // engines' folder (the stand-in engine as xray.exe) as Windows paths. The program's
    // own data folder is made new: nobody signed in yet.
    void prepareRoad(DemoStack &stack, QString *dataDir, QProcessEnvironment *env)
    {
        QVERIFY2(DemoStack::enginePortsFree(), "something listens on 10808, 10809 or 15490");
        QVERIFY2(!portAnswers(54099), "something listens on 54099");
        stack.panel().setKeys(PanelPeer::Keys::Rsa);
        QString error;
        QVERIFY2(stack.start(true, &error), qPrintable(error));
        QVERIFY(!verifiedAccount(stack).isEmpty());
        const QString engines = stack.windowsEngineDir();
        QVERIFY2(!engines.isEmpty(), "the Windows stand-in engine is not built");
        QFile config(m_dir.filePath(QStringLiteral("kivo-demo.json")));
        QVERIFY(config.open(QIODevice::WriteOnly));
        config.write(QJsonDocument(stack.programConfig(DemoStack::Paths::wine, engines)).toJson());
        config.close();
        const QString appData = userFolder(QStringLiteral("APPDATA"));
        QVERIFY(!appData.isEmpty());
        *dataDir = appData + QStringLiteral("/kivo_vpn");
        QVERIFY(QDir(*dataDir).removeRecursively());
        env->insert(QStringLiteral("KIVO_CONFIG"), winPath(config.fileName()));
    }

    // The user's own proxy, as a user sets it in the Internet Options: on, a server of
    // their own, and no bypass list at all.
    void setUsersProxy()
    {
        m_wine.regAdd(kInternetSettings, QStringLiteral("ProxyEnable"), QStringLiteral("REG_DWORD"), QStringLiteral("1"));
        m_wine.regAdd(kInternetSettings, QStringLiteral("ProxyServer"), QStringLiteral("REG_SZ"), QStringLiteral("127.0.0.1:3128"));
        m_wine.run(QStringLiteral("reg"), {QStringLiteral("delete"), kInternetSettings, QStringLiteral("/v"), QStringLiteral("ProxyOverride"),
                                           QStringLiteral("/f")});
    }
    // The three values; an absent one as such.
    QString proxyValues()
    {
        QStringList values;
        for (const char *name : {"ProxyEnable", "ProxyServer", "ProxyOverride"}) {
            const QString n = QLatin1String(name);
            const bool absent = m_wine.run(QStringLiteral("reg"), {QStringLiteral("query"), kInternetSettings, QStringLiteral("/v"), n}) != 0;
            values << n + (absent ? QStringLiteral(" absent") : QStringLiteral(" = ") + m_wine.regValue(kInternetSettings, n));
        }
        return values.join(u'\n');
    }

    // From the sign-in screen to the home screen, disconnected: the demo account signed
    // in, the promotion dismissed. Where the power button is.
    QPoint reachHome(WineProcess &app)
    {
        // The sign-in screen, once its fields have come in.
        if (!QTest::qWaitFor([] { return bands(shot(QStringLiteral("sign-in")), QRect(20, 150, 80, 450), isPurple).size() >= 2; }, 60000)) {
            QTest::qFail(app.seen(), __FILE__, __LINE__);
            return {};
        }
        QTest::qWait(1000);
        signIn();
        if (QTest::currentTestFailed())
            return {};
        // The home screen, disconnected; the promotion comes after 2 s and Esc dismisses it.
        if (!QTest::qWaitFor([] { return !bands(shot(QStringLiteral("home")), QRect(40, 60, 320, 80), isRed).isEmpty(); }, 60000)) {
            QTest::qFail(app.seen(), __FILE__, __LINE__);
            return {};
        }
        // The sheet's purple website button, low on the page where the home screen has none.
        const auto promotion = [](const QImage &image) { return !bands(image, QRect(200, 640, 180, 90), isPurple).isEmpty(); };
        if (!QTest::qWaitFor([&] { return promotion(shot(QStringLiteral("home-promo"))); }, 20000)) {
            QTest::qFail("no promotion sheet", __FILE__, __LINE__);
            return {};
        }
        if (m_x.xdotool({QStringLiteral("key"), QStringLiteral("Escape")}) != 0
            || !QTest::qWaitFor([&] { return !promotion(shot(QStringLiteral("home-disconnected"))); }, 10000)) {
            QTest::qFail("Esc left the promotion sheet open", __FILE__, __LINE__);
            return {};
        }
        QTest::qWait(1000); // the sheet slides away
        QList<QRect> flames = bands(shot(QStringLiteral("home-disconnected")), QRect(40, 140, 320, 360), isFlame);
        std::sort(flames.begin(), flames.end(), [](const QRect &a, const QRect &b) { return a.height() > b.height(); });
        if (flames.isEmpty()) {
            QTest::qFail("no power button", __FILE__, __LINE__);
            return {};
        }
        return flames[0].center();
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY2(QFile::exists(program()), "the Windows deliverable is not built");
        m_wine.init(QStringLiteral(KIVO_WIN_DELIVERABLE));
        QProcess::execute(QStringLiteral("wineserver"), {QStringLiteral("-p")});
    }

    void cleanup()
    {
        if (QTest::currentTestFailed())
            m_wine.killAll(QStringLiteral("kivo_vpn.exe"));
    }

    void cleanupTestCase() { WineSession::endServer(); }

    // The panel service on Windows trusts the configured CA and nothing else: a panel whose
    // certificate that CA issued is reached; another CA, no CA, an expired certificate or
    // one for another host refuse the panel before its admin token is sent.
    void panelTrust_data()
    {
        QTest::addColumn<QString>("ca"); // "panel": the panel's CA, "other": another CA, "": none
        QTest::addColumn<PanelPeer::Certificate>("presented");
        QTest::addColumn<bool>("reached");
        const auto valid = PanelPeer::Certificate::Valid;
        QTest::newRow("no CA configured") << "" << valid << false;
        QTest::newRow("right CA") << "panel" << valid << true;
        QTest::newRow("wrong CA") << "other" << valid << false;
        QTest::newRow("expired certificate") << "panel" << PanelPeer::Certificate::Expired << false;
        QTest::newRow("foreign certificate") << "panel" << PanelPeer::Certificate::Foreign << false;
    }

    void panelTrust()
    {
        QFETCH(QString, ca);
        QFETCH(PanelPeer::Certificate, presented);
        QFETCH(bool, reached);
        PanelPeer panel;
        panel.setKeys(PanelPeer::Keys::Rsa);
        QString error;
        QVERIFY2(panel.start(&error, presented), qPrintable(error));
        panel.acceptToken(kPanelToken);
        panel.putUser(QStringLiteral("uwineprobe"), QJsonValue(qint64(10737418240)), QStringLiteral("active"), 0);
        const QString caFile = ca == QLatin1String("panel") ? winPath(panel.caFile())
                               : ca == QLatin1String("other") ? winPath(panel.otherCaFile()) : QStringLiteral("-");
        QByteArray out;
        QCOMPARE(m_wine.run(tool(QStringLiteral("panel_trust_probe.exe")), {QStringLiteral("sync"), panel.baseUrl(), caFile, kPanelToken}, &out), 0);
        QVERIFY2(out.contains(reached ? "links: 1" : "links: 0"), out.constData());
        QVERIFY2(panel.requests().isEmpty() != reached, out.constData());
        for (const PanelPeer::Request &r : panel.requests())
            QCOMPARE(r.authorization, "Bearer " + kPanelToken.toLatin1());
        if (!reached)
            QVERIFY2(out.contains("log: MarzbanService: Probe panel API error (null): "), out.constData());
    }

    // The whole road in the program's window, as a new user takes it. The user's own
    // proxy is set; a program that polls the settings every 5 ms watches from outside.
    void wholeRoad()
    {
        DemoStack stack;
        QString dataDir;
        QProcessEnvironment env;
        prepareRoad(stack, &dataDir, &env);
        if (QTest::currentTestFailed())
            return;
        setUsersProxy();
        const QString users = proxyValues();
        QCOMPARE(users, QStringLiteral("ProxyEnable = 0x1\nProxyServer = 127.0.0.1:3128\nProxyOverride absent"));

        WineProcess app;
        m_wine.start(app, program(), {}, env);
        QVERIFY2(app.waitFor("Main: window shown", 120000), app.seen());
        const QPoint power = reachHome(app);
        if (QTest::currentTestFailed())
            return;

        const QString stop = m_dir.filePath(QStringLiteral("poller.stop"));
        QFile::remove(stop);
        WineProcess poller;
        m_wine.start(poller, QStringLiteral(KIVO_WIN_POLLER), {winPath(stop)});
        QVERIFY2(poller.waitFor("1 127.0.0.1:3128", 60000), poller.seen());

        // The power button connects: the panel over HTTPS with its own CA gives the link,
        // the stand-in engine runs as xray.exe and the proxy points at it.
        click(power);
        // The window says "connected" once the proxy's last value is written.
        QVERIFY2(QTest::qWaitFor([] { return !bands(shot(QStringLiteral("home-connected")), QRect(40, 60, 320, 80), isGreen).isEmpty(); }, 60000),
                 app.seen());
        QCOMPARE(m_wine.regValue(kInternetSettings, QStringLiteral("ProxyEnable")), QStringLiteral("0x1"));
        QCOMPARE(m_wine.regValue(kInternetSettings, QStringLiteral("ProxyServer")), QStringLiteral("127.0.0.1:10809"));
        // "<local>", the remote server list (one address) bare and with ":*", no bypass domains.
        QCOMPARE(m_wine.regValue(kInternetSettings, QStringLiteral("ProxyOverride")), QStringLiteral("<local>;127.0.0.1;127.0.0.1:*"));
        QVERIFY(portAnswers(10809));
        QFile invocation(dataDir + QStringLiteral("/xray/.invocation"));
        QVERIFY(invocation.open(QIODevice::ReadOnly));
        QCOMPARE(invocation.readAll().trimmed(), QByteArray("run -c config.json"));
        QVERIFY(!stack.panel().requests().isEmpty());
        for (const PanelPeer::Request &r : stack.panel().requests())
            QCOMPARE(r.authorization, QByteArray("Bearer panel-admin-token-0"));
        QTest::qWait(1000); // the flame's brightness ramp
        picture(QStringLiteral("windows-wine-home-connected"));

        // Again: disconnect, the user's own proxy back exactly, the engine ended.
        click(power);
        QVERIFY2(QTest::qWaitFor([&] { return proxyValues() == users; }, 60000), qPrintable(proxyValues() + u'\n' + app.seen()));
        QVERIFY(QTest::qWaitFor([] { return !portAnswers(10809); }, 20000));
        QVERIFY(QTest::qWaitFor([] { return !bands(shot(QStringLiteral("home-disconnected")), QRect(40, 60, 320, 80), isRed).isEmpty(); }, 30000));
        // Seen from outside: the user's server, ours, the user's again, and nothing else
        // ever in force.
        QFile(stop).open(QIODevice::WriteOnly);
        QVERIFY(poller.ended(30000));
        const QStringList states = QString::fromLatin1(poller.out).remove(u'\r').split(u'\n', Qt::SkipEmptyParts).mid(1);
        QCOMPARE(states, (QStringList{"1 127.0.0.1:3128", "1 127.0.0.1:10809", "1 127.0.0.1:3128"}));


        // The settings page, from the icon at the right of the header (left of the scroll bar).
        const QList<QRect> gear = bands(shot(QStringLiteral("home-disconnected")), QRect(300, 0, 76, 64), isLightGrey);
        QVERIFY2(!gear.isEmpty(), "no settings icon");
        click(gear[0].center());
        QVERIFY2(QTest::qWaitFor([&] { return bands(shot(QStringLiteral("settings")), QRect(40, 60, 320, 80), isRed).isEmpty(); }, 10000),
                 "the settings page did not open");
        QTest::qWait(1000); // the page's slide
        picture(QStringLiteral("windows-wine-settings"));

        // Sign-out, in red below the last card: the page stays, and back shows the sign-in screen.
        const QRect window = windowRect(QStringLiteral("Kivo VPN"));
        QCOMPARE(m_x.xdotool({QStringLiteral("mousemove"), QString::number(window.x() + 200), QString::number(window.y() + 400)}), 0);
        for (int i = 0; i < 20; ++i)
            QCOMPARE(m_x.xdotool({QStringLiteral("click"), QStringLiteral("5")}), 0);
        QTest::qWait(1000);
        const QList<QRect> signOut = bands(shot(QStringLiteral("settings-end")), QRect(100, 400, 200, 400), isRed);
        QVERIFY2(!signOut.isEmpty(), "no sign-out button");
        click(signOut.last().center());
        QTest::qWait(1000);
        const QList<QRect> back = bands(shot(QStringLiteral("settings-signed-out")), QRect(0, 0, 60, 60), isLightGrey);
        QVERIFY2(!back.isEmpty(), "no back button");
        click(back[0].center());
        QVERIFY2(QTest::qWaitFor([] { return !bands(shot(QStringLiteral("signed-out")), QRect(250, 10, 140, 50), isPurple).isEmpty(); }, 15000),
                 "no sign-in screen after the sign-out");
        QTest::qWait(1000); // the settings page slides away
        QVERIFY(bands(shot(QStringLiteral("signed-out")), QRect(20, 150, 80, 450), isPurple).size() >= 2);

        // What the program keeps lives in its own data folder.
        QVERIFY(QFile::exists(dataDir + QStringLiteral("/settings.dat")));
        QCOMPARE(m_wine.killAll(QStringLiteral("kivo_vpn.exe")), 0);
        QVERIFY(app.ended(30000));
    }

    // The end of the session a moment after the power button was pressed, as Windows
    // sends it to the program's window: the connect is given up and never writes the
    // proxy afterwards, no engine is left, the user's own proxy is exactly as it was, and
    // the program ends with exit code 0.
    void sessionEndWhileConnecting()
    {
        DemoStack stack;
        QString dataDir;
        QProcessEnvironment env;
        prepareRoad(stack, &dataDir, &env);
        if (QTest::currentTestFailed())
            return;
        setUsersProxy();
        const QString users = proxyValues();

        WineProcess host;
        m_wine.start(host, QStringLiteral(KIVO_WIN_PROBE), {QStringLiteral("run"), winPath(program())}, env);
        QVERIFY2(host.waitFor("\nwindow shown", 120000), host.seen());
        const QPoint power = reachHome(host);
        if (QTest::currentTestFailed())
            return;
        click(power);
        QTest::qWait(300);
        QCOMPARE(host.ask("endsession", "query"), QStringLiteral("query 1"));
        QVERIFY2(host.waitFor("ShutdownSignals: the session is ending, cleaning up before the exit", 20000), host.seen());
        QCOMPARE(host.ask("wait", "exit code"), QStringLiteral("exit code 0"));
        QVERIFY(host.ended(30000));
        // A write of the given-up connect would land by now.
        QTest::qWait(3000);
        QCOMPARE(proxyValues(), users);
        QVERIFY(!portAnswers(10809));
        QVERIFY(QTest::qWaitFor([] { return !portAnswers(54099); }, 10000));
    }

    // The second look alone, which the service asks only when the handshake's errors mean
    // no more than an untrusted issuer: Windows' chain engine with the configured CA as its
    // only root and the SSL policy for the panel's name or address.
    void chainEngine_data()
    {
        QTest::addColumn<QString>("ca");
        QTest::addColumn<PanelPeer::Certificate>("presented");
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("verdict");
        const auto valid = PanelPeer::Certificate::Valid;
        QTest::newRow("right CA, address") << "panel" << valid << "127.0.0.1" << "trusted";
        QTest::newRow("right CA, name") << "panel" << valid << "localhost" << "trusted";
        QTest::newRow("right CA, another address") << "panel" << valid << "127.0.0.2" << "refused: SSL policy error 0x800b010f";
        QTest::newRow("right CA, another name") << "panel" << valid << "panel.example" << "refused: SSL policy error 0x800b010f";
        QTest::newRow("wrong CA") << "other" << valid << "127.0.0.1" << "refused: chain trust status 0x10000";
        QTest::newRow("no CA configured") << "" << valid << "127.0.0.1" << "refused: no CA configured";
        QTest::newRow("expired certificate") << "panel" << PanelPeer::Certificate::Expired << "127.0.0.1" << "refused: chain trust status 0x1";
        QTest::newRow("foreign certificate") << "panel" << PanelPeer::Certificate::Foreign << "127.0.0.1" << "refused: SSL policy error 0x800b010f";
    }

    void chainEngine()
    {
        QFETCH(QString, ca);
        QFETCH(PanelPeer::Certificate, presented);
        QFETCH(QString, host);
        QFETCH(QString, verdict);
        PanelPeer panel;
        panel.setKeys(PanelPeer::Keys::Rsa);
        QString error;
        QVERIFY2(panel.start(&error, presented), qPrintable(error));
        const QString caFile = ca == QLatin1String("panel") ? winPath(panel.caFile())
                               : ca == QLatin1String("other") ? winPath(panel.otherCaFile()) : QStringLiteral("-");
        QByteArray out;
        QCOMPARE(m_wine.run(tool(QStringLiteral("panel_trust_probe.exe")),
                            {QStringLiteral("chain"), winPath(panel.certificateFile()), caFile, host}, &out),
                 0);
        const QStringList answer = QString::fromUtf8(out).split(u'\n').filter(QRegularExpression(QStringLiteral("^(trusted|refused)")));
        QCOMPARE(answer.value(0).trimmed(), verdict);
    }
};

int main(int argc, char **argv)
{
    return execOnPrivateDisplay(argc, argv, [](const Xvfb &x) -> std::unique_ptr<QObject> { return std::make_unique<TestWinRoad>(x); });
}

#include "tst_win_road.moc"

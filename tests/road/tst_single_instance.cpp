// Starting the program while something holds the single-instance port: the real
// program, twice, and a port held by other programs; the listener itself in this process.
#include "app/single_instance.h"
#include "peers/peer_process.h"
#include "support/wait.h"

#include <QDir>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QFile>
#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <memory>
#include <vector>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr quint16 kPort = 54099;

bool portAnswers()
{
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, kPort);
    const bool up = s.waitForConnected(300);
    s.abort();
    return up;
}

} // namespace

class TestSingleInstance : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    int m_runs = 0;

    QString runtimeDir()
    {
        const QString run = dir.path() + QStringLiteral("/run");
        if (QDir().mkpath(run))
            QFile::setPermissions(run, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return run;
    }

    // A private home (its desktop settings, its data folder) for one or more starts.
    QString newHome()
    {
        const QString home = dir.path() + QStringLiteral("/home%1").arg(++m_runs);
        QDir().mkpath(home + QStringLiteral("/.config"));
        return home;
    }

    static QProcessEnvironment homeEnv(const QString &home)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home);
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
        env.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("keyfile"));
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        return env;
    }

    // The program headless in a private home (a new one unless given), unconfigured (no
    // backend is reached).
    void startProgram(QProcess &p, QString home = {})
    {
        if (home.isEmpty())
            home = newHome();
        QProcessEnvironment env = homeEnv(home);
        env.insert(QStringLiteral("KIVO_CONFIG"), home + QStringLiteral("/none.json"));
        env.insert(QStringLiteral("KIVO_DATA_DIR"), home + QStringLiteral("/data"));
        // One runtime folder for every start of this test, as one user's session has: the
        // second start finds the first one's secret there, and no other run shares it.
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir());
        p.setProcessEnvironment(env);
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(QStringLiteral(KIVO_PROGRAM), {});
        QVERIFY(p.waitForStarted(5000));
    }

    static QString gsettings(const QString &home, const QStringList &args)
    {
        QProcess g;
        g.setProcessEnvironment(homeEnv(home));
        g.start(QStringLiteral("gsettings"), args);
        g.waitForFinished(10000);
        return QString::fromUtf8(g.readAllStandardOutput()).trimmed();
    }

    // Until the program says it has started (or ends); what it printed meanwhile in `out`.
    static bool started(QProcess &p, QByteArray *out = nullptr)
    {
        QByteArray seen;
        static_cast<void>(QTest::qWaitFor([&] {
            seen += p.readAll();
            return seen.contains("Main: started") || p.state() == QProcess::NotRunning;
        }, 20000));
        if (out)
            *out = seen;
        return seen.contains("Main: started");
    }

    static bool ended(QProcess &p, int ms)
    {
        return QTest::qWaitFor([&] { return p.state() == QProcess::NotRunning; }, ms);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        QVERIFY2(!portAnswers(), "something listens on 54099: these cases need that port");
    }

    void cleanup()
    {
        QVERIFY(QTest::qWaitFor([] { return !portAnswers(); }, 5000));
    }

    void secondStartHandsOverAndEnds()
    {
        QProcess first;
        startProgram(first);
        QByteArray firstOut;
        QVERIFY(QTest::qWaitFor([&] {
            firstOut += first.readAll();
            return firstOut.contains("Main: started");
        }, 20000));

        QProcess second;
        startProgram(second);
        QVERIFY(ended(second, 10000));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        QVERIFY(!second.readAll().contains("Main: started"));

        QVERIFY(QTest::qWaitFor([&] {
            firstOut += first.readAll();
            return firstOut.contains("Main: another instance asked for the window");
        }, 5000));
        QCOMPARE(first.state(), QProcess::Running);

        ::kill(pid_t(first.processId()), SIGINT); // the interrupt path: clean-up, then exit 0
        QVERIFY(ended(first, 10000));
        QCOMPARE(first.exitCode(), 0);
    }

    // A first instance that does not answer (stopped here; busy or swapped out alike) is
    // still this user's running instance: a second start ends, saying so, and neither
    // switches off the first one's proxy nor ends its engine, as a start-up clean-up after
    // a crash would.
    void secondStartLeavesAStoppedFirstAlone()
    {
        const QString home = newHome();
        QProcess first;
        startProgram(first, home);
        QVERIFY(started(first));
        const qint64 firstPid = first.processId();
        QCOMPARE(::kill(pid_t(firstPid), SIGSTOP), 0);
        auto resume = qScopeGuard([firstPid] { ::kill(pid_t(firstPid), SIGCONT); });

        // What the first instance has while connected: the desktop's proxy on its engine's
        // port, and its engine (a stand-in executable) in the engine's pid file.
        gsettings(home, {QStringLiteral("set"), QStringLiteral("org.gnome.system.proxy.http"), QStringLiteral("host"),
                         QStringLiteral("127.0.0.1")});
        gsettings(home, {QStringLiteral("set"), QStringLiteral("org.gnome.system.proxy.http"), QStringLiteral("port"),
                         QStringLiteral("10809")});
        gsettings(home, {QStringLiteral("set"), QStringLiteral("org.gnome.system.proxy"), QStringLiteral("mode"),
                         QStringLiteral("manual")});
        QCOMPARE(gsettings(home, {QStringLiteral("get"), QStringLiteral("org.gnome.system.proxy"), QStringLiteral("mode")}),
                 QStringLiteral("'manual'"));
        const QString engine = home + QStringLiteral("/engines/xray");
        QVERIFY(QDir().mkpath(home + QStringLiteral("/engines")));
        QVERIFY(QFile::copy(QStandardPaths::findExecutable(QStringLiteral("sleep")), engine));
        QProcess stand;
        stand.start(engine, {QStringLiteral("300")});
        QVERIFY(stand.waitForStarted(5000));
        auto endStand = qScopeGuard([&stand] {
            stand.kill();
            stand.waitForFinished(5000);
        });
        QFile pidFile(home + QStringLiteral("/data/xray/engine.pid"));
        QVERIFY(QDir().mkpath(home + QStringLiteral("/data/xray")));
        QVERIFY(pidFile.open(QIODevice::WriteOnly));
        pidFile.write(QByteArray::number(stand.processId()) + '\n' + QFileInfo(engine).canonicalFilePath().toUtf8() + '\n');
        pidFile.close();

        QProcess second;
        startProgram(second, home);
        const bool secondEnded = ended(second, 15000);
        const QByteArray secondOut = second.readAll();
        QVERIFY2(secondEnded, secondOut.constData());
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        QVERIFY2(secondOut.contains("Main: Kivo VPN is already running for this user (another instance holds "), secondOut.constData());
        QVERIFY2(secondOut.contains("this start ends"), secondOut.constData());
        QVERIFY2(!secondOut.contains("Main: started"), secondOut.constData());
        QVERIFY2(!secondOut.contains("Detected stale proxy"), secondOut.constData());

        QCOMPARE(gsettings(home, {QStringLiteral("get"), QStringLiteral("org.gnome.system.proxy"), QStringLiteral("mode")}),
                 QStringLiteral("'manual'"));
        QCOMPARE(gsettings(home, {QStringLiteral("get"), QStringLiteral("org.gnome.system.proxy.http"), QStringLiteral("port")}),
                 QStringLiteral("10809"));
        QVERIFY(pidFile.exists());
        QTest::qWait(200); // a kill sent by the second start has landed by now
        QCOMPARE(stand.state(), QProcess::Running);

        resume.dismiss();
        ::kill(pid_t(firstPid), SIGCONT);
        ::kill(pid_t(firstPid), SIGINT);
        QVERIFY(ended(first, 10000));
        QCOMPARE(first.exitCode(), 0);
    }

    // A first instance killed outright leaves its lock file behind, but not the lock: the
    // next start is the first instance.
    void killedInstanceLeavesNoLock()
    {
        const QString home = newHome();
        QProcess first;
        startProgram(first, home);
        QVERIFY(started(first));
        first.kill();
        QVERIFY(ended(first, 10000));
        QVERIFY(QFile::exists(runtimeDir() + QStringLiteral("/kivo_vpn-instance.lock")));

        QProcess next;
        startProgram(next, home);
        QByteArray nextOut;
        QVERIFY2(started(next, &nextOut) && !nextOut.contains("already running"), nextOut.constData());
        ::kill(pid_t(next.processId()), SIGINT);
        QVERIFY(ended(next, 10000));
    }

    // Another user's program may hold the port: its answer does not prove that it is
    // this user's first instance, so the program starts (without the listener) and says
    // why. The holder gets one request and nothing else.
    void portHeldByAnotherProgram_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("reason");
        QTest::newRow("200 without a proof") << "plain" << "its answer is not this user's instance's";
        QTest::newRow("200 with a forged proof") << "forged" << "its answer is not this user's instance's";
        QTest::newRow("500: the check fails") << "500" << "Bad response: status code 500";
        QTest::newRow("redirect: the check fails") << "redirect" << "Redirect refused: status code 302";
    }

    void portHeldByAnotherProgram()
    {
        QFETCH(QString, answer);
        QFETCH(QString, reason);
        QHttpServer other;
        QStringList seen;
        other.route(QStringLiteral("/"), [&seen, answer](const QHttpServerRequest &r) {
            seen << QStringLiteral("%1 %2").arg(r.method() == QHttpServerRequest::Method::Get ? "GET" : "other", r.url().path());
            QHttpServerResponse response(QByteArray(), QHttpServerResponse::StatusCode::Ok);
            if (answer == QLatin1String("forged"))
                response.setHeader("Kivo-Instance-Proof", QByteArray(64, 'a'));
            else if (answer == QLatin1String("500"))
                return QHttpServerResponse(QHttpServerResponse::StatusCode::InternalServerError);
            else if (answer == QLatin1String("redirect")) {
                QHttpServerResponse moved(QHttpServerResponse::StatusCode::Found);
                moved.setHeader("Location", "http://127.0.0.1:1/");
                return moved;
            }
            return response;
        });
        QCOMPARE(other.listen(QHostAddress::LocalHost, kPort), kPort);

        QProcess p;
        startProgram(p);
        QByteArray out;
        QVERIFY2(QTest::qWaitFor([&] {
            out += p.readAll();
            return out.contains("Main: started") || p.state() == QProcess::NotRunning;
        }, 20000), out.constData());
        QVERIFY2(out.contains("Main: started"), out.constData());
        QVERIFY2(out.contains("Main: port 54099 is held by another program (" + reason.toUtf8() +
                              "); starting without the single-instance listener"),
                 out.constData());
        QCOMPARE(seen, QStringList{QStringLiteral("GET /")});

        ::kill(pid_t(p.processId()), SIGINT);
        QVERIFY(ended(p, 10000));
        QCOMPARE(p.exitCode(), 0);
    }

    void portReservedNothingListening()
    {
        // Bound without SO_REUSEADDR and not listening: the bind fails, the GET is refused.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        QVERIFY(fd >= 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(kPort);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A connection closed from our side within the last minute leaves the port in
        // TIME_WAIT, which refuses such a bind until it expires.
        QVERIFY(QTest::qWaitFor([&] { return ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0; }, 90000));

        QProcess p;
        startProgram(p);
        QByteArray out;
        const bool started = QTest::qWaitFor([&] {
            out += p.readAll();
            return out.contains("Main: started") || p.state() == QProcess::NotRunning;
        }, 20000);
        ::close(fd);
        QVERIFY(started);
        QVERIFY2(out.contains("Main: port 54099 is held by another program (Connection refused)"), out.constData());
        ::kill(pid_t(p.processId()), SIGINT);
        QVERIFY(ended(p, 10000));
        QCOMPARE(p.exitCode(), 0);
    }

    // In this process, on a port of its own: the secret that proves a first instance.
    void onlyThisUsersInstanceIsHandedOver_data()
    {
        QTest::addColumn<QString>("secret"); // what the second instance finds
        QTest::addColumn<int>("outcome");
        using O = kivo::SingleInstance::Outcome;
        QTest::newRow("the first instance's") << "same" << int(O::HandedOver);
        // The first instance's lock is held: no proof, but no second instance either.
        QTest::newRow("readable by others") << "shared" << int(O::AlreadyRunning);
        QTest::newRow("none") << "missing" << int(O::AlreadyRunning);
        // Another user's instance: neither its secret nor its lock is this one's.
        QTest::newRow("another file") << "other" << int(O::PortTaken);
    }

    void onlyThisUsersInstanceIsHandedOver()
    {
        QFETCH(QString, secret);
        QFETCH(int, outcome);
        QTemporaryDir files;
        const quint16 port = kivo::test::freeLoopbackPort();
        const QString file = files.filePath(QStringLiteral("instance"));
        kivo::SingleInstance first(port, file);
        int asked = 0;
        connect(&first, &kivo::SingleInstance::showRequested, this, [&asked] { ++asked; });
        QVERIFY(kivo::test::wait(first.ensure()) == kivo::SingleInstance::Outcome::First);
        QVERIFY(QFile::exists(file));
        // Written owner-only: nobody else reads (or plants) it.
        QVERIFY((QFile(file).permissions() & ~(QFileDevice::ReadUser | QFileDevice::WriteUser)) ==
                (QFileDevice::ReadOwner | QFileDevice::WriteOwner));

        QString secondFile = file;
        if (secret == QLatin1String("shared"))
            QVERIFY(QFile(file).setPermissions(QFile(file).permissions() | QFileDevice::ReadOther));
        else if (secret == QLatin1String("other")) {
            QFile f(secondFile = files.filePath(QStringLiteral("another")));
            QVERIFY(f.open(QIODevice::WriteOnly) && f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
            f.write(QByteArray(64, '0'));
        }
        else if (secret == QLatin1String("missing"))
            QVERIFY(QFile::remove(file));

        kivo::SingleInstance second(port, secondFile);
        QCOMPARE(int(kivo::test::wait(second.ensure())), outcome);
        QVERIFY(!second.isListening());
        QCOMPARE(second.holdsLock(), outcome == int(kivo::SingleInstance::Outcome::PortTaken));
        QVERIFY(first.holdsLock());
        QCOMPARE(asked, 1); // the window is asked for either way
    }

    // Connections held open take a descriptor each: the listener serves a few at a time
    // and closes the rest at once, and answers again once they are gone.
    void heldConnectionsAreCapped()
    {
        QTemporaryDir files;
        const quint16 port = kivo::test::freeLoopbackPort();
        kivo::SingleInstance first(port, files.filePath(QStringLiteral("instance")));
        QVERIFY(kivo::test::wait(first.ensure()) == kivo::SingleInstance::Outcome::First);

        std::vector<std::unique_ptr<QTcpSocket>> held;
        const auto closedByTheListener = [&] {
            return int(std::count_if(held.begin(), held.end(), [](const auto &s) {
                return s->state() == QAbstractSocket::UnconnectedState;
            }));
        };
        // In batches within the listen backlog: a burst past it leaves connections that
        // only the kernel's retries complete.
        for (int batch = 1; batch <= 8; ++batch) {
            for (int i = 0; i < 25; ++i) {
                held.push_back(std::make_unique<QTcpSocket>());
                held.back()->connectToHost(QHostAddress::LocalHost, port);
            }
            const int expected = batch * 25 - kivo::SingleInstance::kMaxConnections;
            QVERIFY(QTest::qWaitFor([&] { return closedByTheListener() == expected; }, 3000));
        }
        QCOMPARE(first.openConnections(), kivo::SingleInstance::kMaxConnections);

        held.clear();
        QVERIFY(QTest::qWaitFor([&] { return first.openConnections() == 0; }, 5000));
        kivo::SingleInstance second(port, files.filePath(QStringLiteral("instance")));
        QVERIFY(kivo::test::wait(second.ensure()) == kivo::SingleInstance::Outcome::HandedOver);
    }

    // Whatever else connects to the port gets no window: a head too long, one that never
    // ends, and a client that keeps the connection after its answer are cut off. (Last:
    // the connections this side closes leave the port in TIME_WAIT for a minute.)
    void strayConnectionsAreCutOff_data()
    {
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<bool>("asks");
        QTest::newRow("head over 8 KiB") << QByteArray(9000, 'x') << false;
        QTest::newRow("head never ends") << QByteArray("GET / HTTP/1.1\r\nHost: x\r\n") << false;
        QTest::newRow("answered, kept open") << QByteArray("GET / HTTP/1.1\r\nHost: x\r\n\r\n") << true;
    }

    void strayConnectionsAreCutOff()
    {
        QFETCH(QByteArray, sent);
        QFETCH(bool, asks);
        QProcess first;
        startProgram(first);
        QByteArray out;
        QVERIFY(QTest::qWaitFor([&] {
            out += first.readAll();
            return out.contains("Main: started");
        }, 20000));

        QTcpSocket s;
        s.connectToHost(QHostAddress::LocalHost, kPort);
        QVERIFY(s.waitForConnected(3000));
        s.write(sent);
        QElapsedTimer clock;
        clock.start();
        QByteArray answer;
        QVERIFY(QTest::qWaitFor([&] {
            answer += s.readAll();
            return s.state() == QAbstractSocket::UnconnectedState;
        }, 10000));
        QVERIFY(clock.elapsed() < 8000);
        out += first.readAll();
        QCOMPARE(out.contains("Main: another instance asked for the window"), asks);
        QCOMPARE(answer.startsWith("HTTP/1.1 200 OK\r\n"), asks);

        ::kill(pid_t(first.processId()), SIGINT);
        QVERIFY(ended(first, 10000));
    }
};

QTEST_GUILESS_MAIN(TestSingleInstance)
#include "tst_single_instance.moc"

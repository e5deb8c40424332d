// Starting the program while something holds the single-instance port: the real
// program, twice, and a port held by other programs.
#include "peers/peer_process.h"

#include <QDir>
#include <QElapsedTimer>
#include <QHttpServer>
#include <QHttpServerRequest>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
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

    // The program headless in a private home, unconfigured (no backend is reached).
    void startProgram(QProcess &p)
    {
        const QString home = dir.path() + QStringLiteral("/home%1").arg(++m_runs);
        QDir().mkpath(home + QStringLiteral("/.config"));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home);
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
        env.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("keyfile"));
        env.insert(QStringLiteral("KIVO_CONFIG"), home + QStringLiteral("/none.json"));
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        p.setProcessEnvironment(env);
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(QStringLiteral(KIVO_PROGRAM), {});
        QVERIFY(p.waitForStarted(5000));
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

    void portHeldByAnotherProgram()
    {
        QHttpServer other;
        QStringList seen;
        other.route(QStringLiteral("/"), [&seen](const QHttpServerRequest &r) {
            seen << QStringLiteral("%1 %2").arg(r.method() == QHttpServerRequest::Method::Get ? "GET" : "other", r.url().path());
            return QString();
        });
        QCOMPARE(other.listen(QHostAddress::LocalHost, kPort), kPort);

        QProcess p;
        startProgram(p);
        QVERIFY(ended(p, 10000));
        QCOMPARE(p.exitCode(), 0);
        QCOMPARE(seen, QStringList{QStringLiteral("GET /")});
        QVERIFY(!p.readAll().contains("Main: started"));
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
        const bool done = ended(p, 10000);
        ::close(fd);
        QVERIFY(done);
        QCOMPARE(p.exitCode(), 0);
        QVERIFY(!p.readAll().contains("Main: started"));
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

// Who holds a local port, as the engine's start asks it many times: the listeners of this
// network namespace, and whether they belong to a given process or its descendants.
#include "platform/port_holder.h"

#include <QProcess>
#include <QTcpServer>
#include <QTest>

#include <unistd.h>

using namespace kivo;

// Each row of the table says where to listen and which pid to ask about, with the PortHolder value
// portHolder must return for a real listener.
class TestPortHolder : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void holderOfAListener_data()
    {
        QTest::addColumn<QString>("address"); // empty: nobody listens
        QTest::addColumn<QString>("askedFor"); // "none" (pid 0), "self", "parent", "stranger"
        QTest::addColumn<int>("expected");
        // The expected values are stored as int, so the column and the QCOMPARE both compare plain
        // ints.
        const int nobody = int(PortHolder::nobody), engine = int(PortHolder::engine), other = int(PortHolder::other);
        QTest::newRow("nobody listens") << QString() << "self" << nobody;
        // pid 0 stands for no engine yet: any listener then counts as another program's.
        QTest::newRow("loopback, before any engine runs") << "127.0.0.1" << "none" << other;
        QTest::newRow("loopback, the engine's own") << "127.0.0.1" << "self" << engine;
        QTest::newRow("loopback, the engine's descendant's") << "127.0.0.1" << "parent" << engine;
        QTest::newRow("loopback, another program's") << "127.0.0.1" << "stranger" << other;
        QTest::newRow("every IPv4 address") << "0.0.0.0" << "stranger" << other;
        QTest::newRow("every address, IPv4 and IPv6") << "any" << "stranger" << other;
        QTest::newRow("IPv6 loopback only: 127.0.0.1 does not land there") << "::1" << "none" << nobody;
    }

    void holderOfAListener()
    {
        QFETCH(QString, address);
        QFETCH(QString, askedFor);
        QFETCH(int, expected);

        QTcpServer listener;
        quint16 port = 0;
        // The probe closes at the end of this block, so the port is free when portHolder is asked
        // about it.
        if (address.isEmpty()) {
            // A port that was free a moment ago.
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost));
            port = probe.serverPort();
        } else {
            // "any" listens on every address of both families; a literal address is parsed as
            // given.
            const QHostAddress at = address == QLatin1String("any") ? QHostAddress(QHostAddress::Any) : QHostAddress(address);
            if (!listener.listen(at)) {
                // Failing to listen on IPv6 means the namespace lacks it, so the row is skipped
                // rather than failed.
                if (at.protocol() == QAbstractSocket::IPv6Protocol)
                    QSKIP("no IPv6 in this network namespace");
                QFAIL(qPrintable(listener.errorString()));
            }
            port = listener.serverPort();
        }

        QProcess stranger;
        qint64 pid = 0;
        if (askedFor == QLatin1String("self")) {
            pid = ::getpid();
        } else if (askedFor == QLatin1String("parent")) {
            // This test, which holds the listener, descends from its parent, so asking about the
            // parent must give engine.
            pid = ::getppid();
        } else if (askedFor == QLatin1String("stranger")) {
            // sleep is not an ancestor of this test, so the listener is not its own or its
            // descendant's.
            stranger.start(QStringLiteral("sleep"), {QStringLiteral("30")});
            QVERIFY(stranger.waitForStarted());
            pid = stranger.processId();
        }
        const PortHolder holder = portHolder(port, pid);
        // sleep is stopped right after the question, before the check, which returns early when it
        // fails.
        stranger.kill();
        stranger.waitForFinished();
        QCOMPARE(int(holder), expected);
    }
};

QTEST_GUILESS_MAIN(TestPortHolder)
#include "test_port_holder.moc"

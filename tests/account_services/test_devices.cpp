// The device sessions against the real Firestore emulator and its rules, signed in
// through the real Auth emulator; a relay injects the refusals the emulator never gives.
#include "account_services/account_fixture.h"
#include "backend/firestore_values.h"
#include "core/log.h"
#include "services/device_service.h"
#include "support/wait.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QSysInfo>
#include <QTest>

using namespace kivo;
using namespace kivo::test;

namespace {

const QByteArray kMachineId = "0a1b2c3d4e5f60718293a4b5c6d7e8f9";
const QByteArray kRefused =
    R"({"error":{"code":403,"message":"Missing or insufficient permissions.","status":"PERMISSION_DENIED"}})";
const QDateTime kOld(QDate(2025, 1, 1), QTime(8, 0), Qt::UTC);

} // namespace

// Each test function gets a fresh DeviceService and an empty sessions collection from init(). The
// backend, the signed-up user and the signed-in app are made once in initTestCase and shared by
// all test functions.
class TestDevices : public QObject {
    Q_OBJECT
    AccountBackend m_backend;
    // Holds the machine-id file for the whole run, so the path handed to TestApp stays valid.
    QTemporaryDir m_dir;
    QString m_machineIdFile;
    // Signed up once; every sessions path is built under its uid.
    TestAccount m_user;
    // Its auth, HTTP client and device info feed each service that service() builds.
    std::unique_ptr<TestApp> m_app;
    // Replaced in init() and dropped in cleanup(); goneWhileItsRequestIsOut resets it while a
    // request is still out.
    std::unique_ptr<DeviceService> m_service;

    // The session document id the service is expected to use for this machine, derived from the
    // same id written to the machine-id file.
    QString thisId() const { return MachineIdDeviceInfo::deviceIdFor(kMachineId); }
    QString sessions() const { return QStringLiteral("users/") + m_user.uid + QStringLiteral("/sessions"); }
    // Reads the collection with owner rights, past the rules and the service. Keeps only the last
    // path segment of each document name, so ".../users/u/sessions/x" gives "x".
    QStringList storedIds() const
    {
        QStringList ids;
        for (const QJsonObject &d : m_backend.ownerList(sessions()))
            ids << d.value("name").toString().section('/', -1);
        return ids;
    }
    // Writes a session straight into the emulator with owner rights. The "PC <id>" name lets
    // listedSessions check how fields map. QVERIFY returns only from this helper, so the caller
    // carries on after a failed write, with the test already marked failed.
    void seed(const QString &id, const QDateTime &lastActive = kOld)
    {
        QVERIFY(m_backend.ownerWrite(sessions() + '/' + id, {{"deviceName", fs::stringValue("PC " + id)},
                                                              {"os", fs::stringValue("windows")},
                                                              {"lastActive", fs::timestampValue(lastActive)}}));
    }
    // Builds a service on the given app's auth, HTTP client and device info. This lets a test use
    // an app that is signed out or has a different machine id.
    std::unique_ptr<DeviceService> service(TestApp &app) const
    {
        return std::make_unique<DeviceService>(m_backend.config(), app.auth.get(), &app.dio, &app.device);
    }
    // Makes the relay answer `times` requests of this method to any "/sessions" path with a 403 of
    // its own. The rows in refusedTokenRepeatsOnce show that requests after those reach the
    // emulator again.
    void refuse(const QByteArray &method, int times)
    {
        FaultRelay::Fault f;
        f.pathContains = QStringLiteral("/sessions");
        f.method = method;
        f.action = FaultRelay::Action::Respond;
        f.status = 403;
        f.body = kRefused;
        f.times = times;
        m_backend.dbRelay.addFault(f);
    }

private Q_SLOTS:
    void initTestCase()
    {
        Log::setConsoleEnabled(false);
        QString error;
        QVERIFY2(m_backend.start(&error), qPrintable(error));
        // The file must exist before TestApp is constructed with its path.
        m_machineIdFile = writeMachineId(m_dir, QStringLiteral("machine-id"), kMachineId);
        m_user = m_backend.signUp();
        m_app = std::make_unique<TestApp>(m_backend.config(), m_machineIdFile);
        // Sign-in happens once; each test reuses this signed-in app.
        QVERIFY(m_app->signIn(m_user));
    }

    void init()
    {
        // Leftover sessions from an earlier test would count toward the session limit, so they are
        // deleted with owner rights.
        for (const QString &id : storedIds())
            QVERIFY(m_backend.ownerDelete(sessions() + '/' + id));
        // Faults and recorded requests are cleared so the relay counts in each test start from
        // zero.
        m_backend.dbRelay.clearFaults();
        m_backend.dbRelay.clearRequests();
        m_backend.authRelay.clearRequests();
        m_service = service(*m_app);
    }

    void cleanup() { m_service.reset(); }

    void cleanupTestCase() { m_app.reset(); }

    // Columns: how many sessions of other devices are seeded, whether this device is already
    // listed, and whether a PATCH is expected. Five others with this device absent is the only row
    // that writes nothing; a listed device is rewritten even with six stored.
    void sessionLimit_data()
    {
        QTest::addColumn<int>("others");
        QTest::addColumn<bool>("thisListed");
        QTest::addColumn<bool>("written");
        QTest::newRow("first device") << 0 << false << true;
        QTest::newRow("four others: the fifth is added") << 4 << false << true;
        QTest::newRow("five others: nothing written") << 5 << false << false;
        QTest::newRow("listed among five: rewritten") << 4 << true << true;
        QTest::newRow("listed among six: rewritten") << 5 << true << true;
    }
    void sessionLimit()
    {
        QFETCH(int, others);
        QFETCH(bool, thisListed);
        QFETCH(bool, written);
        for (int i = 0; i < others; ++i)
            seed(QStringLiteral("other-%1").arg(i));
        if (thisListed)
            seed(thisId());
        QSignalSpy changed(m_service.get(), &DeviceService::changed);
        // Lower bound for the lastActive the service writes, taken a little early.
        const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-5);

        wait(m_service->recordCurrentSession());

        // Counts PATCH requests to any single session document.
        QCOMPARE(m_backend.dbRelay.count(QStringLiteral("/sessions/"), "PATCH"), written ? 1 : 0);
        // For example, 4 others with a write gives 5 stored, 5 others without a write stays 5, and
        // 5 others with this device listed gives 6.
        QCOMPARE(storedIds().size(), others + (written || thisListed ? 1 : 0));
        // The list read before the write; the written session shows at the next read.
        QCOMPARE(m_service->sessions().size(), others + (thisListed ? 1 : 0));
        // Reaching the limit tells the listeners once more.
        QCOMPARE(changed.size(), written ? 1 : 2);
        if (written) {
            const auto doc = m_backend.ownerGet(sessions() + '/' + thisId());
            QVERIFY(doc);
            const fs::Fields fields(doc->value("fields").toObject());
            // QJsonObject keys come back sorted, so exactly these three fields were written, in
            // any order.
            QCOMPARE(fields.raw().keys(), QStringList({"deviceName", "lastActive", "os"}));
            QCOMPARE(*fields.string("deviceName"), QSysInfo::machineHostName());
            QCOMPARE(*fields.string("os"), QStringLiteral("linux"));
            QVERIFY(*fields.timestamp("lastActive") >= before);
        }
    }

    void listedSessions()
    {
        // The milliseconds check that precision survives the round trip through the database.
        const QDateTime active(QDate(2026, 2, 3), QTime(4, 5, 6, 789), Qt::UTC);
        seed(QStringLiteral("a-laptop"), active);
        // Fields of another kind, or missing, take their defaults.
        QVERIFY(m_backend.ownerWrite(sessions() + QStringLiteral("/b-bare"),
                                     {{"os", fs::integerValue(7)}, {"note", fs::stringValue("x")}}));
        seed(thisId(), active);
        QSignalSpy changed(m_service.get(), &DeviceService::changed);
        const QDateTime readFrom = QDateTime::currentDateTime();

        wait(m_service->fetchSessions());

        QCOMPARE(changed.size(), 1);
        const QList<DeviceSession> s = m_service->sessions();
        QCOMPARE(s.size(), 3);
        QCOMPARE(s[0].id, QStringLiteral("a-laptop"));
        QCOMPARE(s[0].deviceName, QStringLiteral("PC a-laptop"));
        QCOMPARE(s[0].os, QStringLiteral("windows"));
        QCOMPARE(s[0].lastActive, active);
        // The value is stored in UTC and returned in local time. It still equals `active` because
        // QDateTime compares the instant, not the spec.
        QCOMPARE(s[0].lastActive.timeSpec(), Qt::LocalTime);
        QVERIFY(!s[0].isCurrent);
        QCOMPARE(s[1].id, QStringLiteral("b-bare"));
        QCOMPARE(s[1].deviceName, QStringLiteral("Unknown"));
        QCOMPARE(s[1].os, QStringLiteral("Unknown"));
        // A missing lastActive takes the time of reading, so it falls between the moments around
        // the fetch.
        QVERIFY(s[1].lastActive >= readFrom && s[1].lastActive <= QDateTime::currentDateTime());
        QCOMPARE(s[2].id, thisId());
        QVERIFY(s[2].isCurrent);
    }

    // No "documents" in the answer, or one document that cannot be read: the list keeps
    // what it had.
    void unreadableAnswersKeepTheList_data()
    {
        QTest::addColumn<QByteArray>("answer");
        // Rows: an answer with no "documents" key, and one whose second document has no "fields".
        // The first document of the second row is readable, yet the whole answer is dropped rather
        // than listing "x" alone.
        QTest::newRow("no documents") << QByteArray("{}");
        QTest::newRow("document without fields")
            << QByteArray(R"({"documents":[{"name":"projects/p/databases/(default)/documents/users/u/sessions/x",)"
                          R"("fields":{"os":{"stringValue":"windows"}}},)"
                          R"({"name":"projects/p/databases/(default)/documents/users/u/sessions/y"}]})");
    }
    void unreadableAnswersKeepTheList()
    {
        QFETCH(QByteArray, answer);
        seed(QStringLiteral("a-laptop"));
        seed(QStringLiteral("b-desktop"));
        wait(m_service->fetchSessions());
        QCOMPARE(m_service->sessions().size(), 2);
        // The relay answers the next read itself; that read still reaches the relay and counts as
        // a GET.
        m_backend.dbRelay.respond(QStringLiteral("/sessions"), 200, answer);
        wait(m_service->fetchSessions());
        QCOMPARE(m_backend.dbRelay.count(QStringLiteral("/sessions"), "GET"), 2);
        QCOMPARE(m_service->sessions().size(), 2);
        // "b-desktop" in second place shows the old list survived, not a list holding "x".
        QCOMPARE(m_service->sessions()[1].id, QStringLiteral("b-desktop"));
    }

    // A refused token gets one repeat with a freshly fetched token; a refused repeat is dropped.
    void refusedTokenRepeatsOnce_data()
    {
        // Each of the three methods is tried with zero, one and two refusals. Two refusals fail
        // because only one repeat is made.
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<int>("refusals");
        for (const char *m : {"GET", "PATCH", "DELETE"}) {
            QTest::addRow("%s accepted", m) << QByteArray(m) << 0;
            QTest::addRow("%s refused once", m) << QByteArray(m) << 1;
            QTest::addRow("%s refused twice", m) << QByteArray(m) << 2;
        }
    }
    void refusedTokenRepeatsOnce()
    {
        QFETCH(QByteArray, method);
        QFETCH(int, refusals);
        // One other session gives the read one entry and the delete a document to remove.
        seed(QStringLiteral("other-1"));
        if (refusals > 0)
            refuse(method, refusals);
        const bool succeeds = refusals < 2;
        if (method == "GET") {
            wait(m_service->fetchSessions());
            // With the repeat refused, the new service keeps its empty list.
            QCOMPARE(m_service->sessions().size(), succeeds ? 1 : 0);
        } else if (method == "PATCH") {
            wait(m_service->recordCurrentSession());
            QCOMPARE(storedIds().contains(thisId()), succeeds);
        } else {
            QSignalSpy changed(m_service.get(), &DeviceService::changed);
            wait(m_service->logoutDevice(QStringLiteral("other-1")));
            // A refused delete leaves the document in place.
            QCOMPARE(storedIds().contains(QStringLiteral("other-1")), !succeeds);
            // The list is reloaded either way.
            QTRY_COMPARE(changed.size(), 1);
            // The reload's single GET was never refused, because faults were injected for DELETE
            // only.
            QCOMPARE(m_backend.dbRelay.count(QStringLiteral("/sessions"), "GET"), 1);
        }
        // A refusal adds exactly one repeat of the same method.
        QCOMPARE(m_backend.dbRelay.count(QStringLiteral("/sessions"), method), refusals > 0 ? 2 : 1);
        // The repeat asked for a new token (the HTTP client may resend a refresh on a fresh
        // connection when the relay has closed the last one).
        const int refreshes = m_backend.authRelay.count(QStringLiteral("/securetoken.googleapis.com/v1/token"));
        // The message shows the refresh count when the check fails.
        QVERIFY2(refusals > 0 ? refreshes >= 1 : refreshes == 0, qPrintable(QString::number(refreshes)));
    }

    void logoutDevice()
    {
        seed(QStringLiteral("other-1"));
        seed(thisId());
        wait(m_service->fetchSessions());
        QCOMPARE(m_service->sessions().size(), 2);
        QSignalSpy changed(m_service.get(), &DeviceService::changed);
        // The reload after the delete is what replaces the list fetched above.
        wait(m_service->logoutDevice(QStringLiteral("other-1")));
        QCOMPARE(storedIds(), QStringList({thisId()}));
        QTRY_COMPARE(changed.size(), 1);
        QCOMPARE(m_service->sessions().size(), 1);
        QCOMPARE(m_service->sessions()[0].id, thisId());
        // An id that would name another document is never sent.
        wait(m_service->logoutDevice(QStringLiteral("../../other-user")));
        // The relay path filter is empty here, so this counts every DELETE: only the first logout
        // sent one.
        QCOMPARE(m_backend.dbRelay.count(QString(), "DELETE"), 1);
        // The rejected id still ends in one more change signal.
        QTRY_COMPARE(changed.size(), 2);
    }

    // A service that goes while its request is out: the answer the relay held back resumes
    // nothing of it, so the list is not read again after the sign-out of the device.
    void goneWhileItsRequestIsOut()
    {
        seed(QStringLiteral("other-1"));
        FaultRelay::Fault hold;
        hold.pathContains = QStringLiteral("/sessions/other-1");
        hold.method = "DELETE";
        // Hold keeps the DELETE at the relay until release() is called.
        hold.action = FaultRelay::Action::Hold;
        m_backend.dbRelay.addFault(hold);
        auto logout = m_service->logoutDevice(QStringLiteral("other-1"));
        // Waits until the held DELETE has reached the relay before the service is destroyed.
        QTRY_COMPARE(m_backend.dbRelay.count(hold.pathContains, "DELETE"), 1);
        m_service.reset();
        m_backend.dbRelay.release();
        // Another service's read of the list: its answer comes after the held one.
        wait(service(*m_app)->fetchSessions());
        // Only this one GET: a reload by the destroyed service would make it two.
        QCOMPARE(m_backend.dbRelay.count(QStringLiteral("/sessions"), "GET"), 1);
        QVERIFY(!storedIds().contains(QStringLiteral("other-1")));
    }

    void nobodySignedIn()
    {
        TestApp guest(m_backend.config(), m_machineIdFile);
        // The guest app never signs in.
        auto s = service(guest);
        // Cleared so that only requests from the three calls below are counted.
        m_backend.dbRelay.clearRequests();
        wait(s->fetchSessions());
        wait(s->recordCurrentSession());
        wait(s->logoutDevice(QStringLiteral("other-1")));
        // Leaves time for any late request to show at the relay.
        QTest::qWait(100);
        QCOMPARE(m_backend.dbRelay.requests().size(), 0);
    }

    // Without a machine id (a Windows without the SQM client key, as under Wine) the
    // device is still recorded, under "unknown_device", with its computer name.
    void machineIdMissingRecordsUnknownDevice()
    {
        // Points at a file that does not exist in the temporary directory.
        TestApp other(m_backend.config(), m_dir.filePath(QStringLiteral("missing-machine-id")));
        QVERIFY(other.signIn(m_user));
        auto s = service(other);
        // Seeds the id derived from the real machine id; without the file, this device no longer
        // owns that id.
        seed(thisId());
        wait(s->recordCurrentSession());
        QCOMPARE(m_backend.dbRelay.count(QStringLiteral("/sessions/unknown_device"), "PATCH"), 1);
        const auto doc = m_backend.ownerGet(sessions() + QStringLiteral("/unknown_device"));
        QVERIFY(doc);
        const fs::Fields fields(doc->value("fields").toObject());
        QCOMPARE(*fields.string("deviceName"), QSysInfo::machineHostName());
        QCOMPARE(*fields.string("os"), QStringLiteral("linux"));
        // Without an id of its own, only the unknown device is this one.
        wait(s->fetchSessions());
        // Two sessions: the seeded one and unknown_device.
        QCOMPARE(s->sessions().size(), 2);
        for (const DeviceSession &d : s->sessions())
            QCOMPARE(d.isCurrent, d.id == QLatin1String("unknown_device"));
    }

    // Without a computer name there is nothing to record: the failure reaches the caller.
    void computerNameUnreadableWritesNothing()
    {
        // Device info whose computer name cannot be read; the id and os are fixed.
        class Nameless : public DeviceInfo {
        public:
            QString deviceId() const override { return QStringLiteral("nameless-0001"); }
            QString computerName() const override { throw AppException(QStringLiteral("The host name cannot be read")); }
            QString os() const override { return QStringLiteral("linux"); }
        } nameless;
        // Built directly on the shared app's auth and HTTP client with this device info.
        DeviceService s(m_backend.config(), m_app->auth.get(), &m_app->dio, &nameless);
        m_backend.dbRelay.clearRequests();
        QVERIFY_THROWS_EXCEPTION(AppException, wait(s.recordCurrentSession()));
        // No request at all, so the name is read before anything is sent.
        QCOMPARE(m_backend.dbRelay.requests().size(), 0);
    }
};

QTEST_GUILESS_MAIN(TestDevices)
#include "test_devices.moc"

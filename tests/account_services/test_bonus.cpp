// The daily bonus against the real Firestore emulator and its rules, in a time zone five
// hours east of UTC, so that the local date and the UTC date of a claim differ.
#include "account_services/account_fixture.h"
#include "backend/firestore_values.h"
#include "core/log.h"
#include "services/bonus_service.h"
#include "support/wait.h"

#include <QSignalSpy>
#include <QTest>

#include <ctime>

using namespace kivo;
using namespace kivo::test;

namespace {

const QByteArray kMachineId = "1a2b3c4d5e6f708192a3b4c5d6e7f809";

// Local wall-clock time in 2026. With the time zone set in `initTestCase`, this is UTC+5.
QDateTime local(int month, int day, int hour, int minute)
{
    return QDateTime(QDate(2026, month, day), QTime(hour, minute), Qt::LocalTime);
}

} // namespace

class TestBonus : public QObject {
    Q_OBJECT
    AccountBackend m_backend;
    QTemporaryDir m_dir;
    TestAccount m_user;
    std::unique_ptr<TestApp> m_app;
    QDateTime m_now;
    std::unique_ptr<BonusService> m_service;

    QString userPath() const { return QStringLiteral("users/") + m_user.uid; }
    QString dailyPath() const { return userPath() + QStringLiteral("/bonuses/daily"); }
    std::optional<QJsonObject> daily() const { return m_backend.ownerGet(dailyPath()); }
    qint64 bonusTraffic() const
    {
        const auto doc = m_backend.ownerGet(userPath());
        // Gives -1 when the user document is missing and 0 when it has no counter, so the two
        // cases stay apart.
        return doc ? fs::Fields(doc->value("fields").toObject()).integer("bonusTraffic").value_or(0) : -1;
    }
    void setBonusTraffic(std::optional<qint64> bytes)
    {
        const auto doc = m_backend.ownerGet(userPath());
        QVERIFY(doc);
        // Starts from the stored fields, because `ownerWrite` replaces the whole field set and the
        // other fields must survive.
        QJsonObject fields = doc->value("fields").toObject();
        if (bytes)
            fields.insert("bonusTraffic", fs::integerValue(*bytes));
        else
            fields.remove("bonusTraffic");
        QVERIFY(m_backend.ownerWrite(userPath(), fields));
    }
    void setLastClaim(const QDateTime &at)
    {
        // Overwrites the daily document so that `lastClaim` is its only field.
        QVERIFY(m_backend.ownerWrite(dailyPath(), {{"lastClaim", fs::timestampValue(at)}}));
    }
    // The failure of a claim, as the screen shows it; empty when it was granted.
    QString claimFailure()
    {
        try {
            wait(m_service->claimDailyBonus());
        } catch (const std::exception &e) {
            // Any exception becomes the text the screen would show. No exception means granted.
            return errorText(e);
        }
        return QString();
    }
    // Counts the commit POSTs that passed through the database relay. A granted claim makes
    // exactly one.
    int commits() const { return m_backend.dbRelay.count(QStringLiteral(":commit"), "POST"); }

private Q_SLOTS:
    void initTestCase()
    {
        Log::setConsoleEnabled(false);
        // `TZ` must be set and `tzset` called before any local date is built. The compare on the
        // next lines proves the offset really is +5 h.
        qputenv("TZ", "Asia/Yekaterinburg");
        tzset();
        QCOMPARE(QDateTime(QDate(2026, 3, 1), QTime(0, 0), Qt::LocalTime).offsetFromUtc(), 5 * 3600);
        QString error;
        QVERIFY2(m_backend.start(&error), qPrintable(error));
        m_user = m_backend.signUp();
        // The machine-id file is written into the temporary directory that lives as long as the
        // test object.
        m_app = std::make_unique<TestApp>(m_backend.config(), writeMachineId(m_dir, "machine-id", kMachineId));
        QVERIFY(m_app->signIn(m_user));
    }

    void init()
    {
        // Each test starts with no daily document and no counter, with the relay's faults and
        // records cleared. Each also gets a fresh service whose clock returns `m_now`, which tests
        // can move.
        m_backend.ownerDelete(dailyPath());
        setBonusTraffic(std::nullopt);
        m_backend.dbRelay.clearFaults();
        m_backend.dbRelay.clearRequests();
        m_now = QDateTime::currentDateTime();
        m_service = std::make_unique<BonusService>(m_app->auth.get(), &m_app->database, [this] { return m_now; });
    }

    void cleanup() { m_service.reset(); }
    void cleanupTestCase() { m_app.reset(); }

    // The first claim makes the daily document and adds the grant to the counter.
    void firstClaim_data()
    {
        QTest::addColumn<std::optional<qint64>>("counter");
        QTest::newRow("no counter yet") << std::optional<qint64>();
        // 7 GiB, that is 7 * 1073741824 = 7516192768 bytes.
        QTest::newRow("7 GiB already") << std::optional<qint64>(7516192768);
    }
    void firstClaim()
    {
        QFETCH(std::optional<qint64>, counter);
        setBonusTraffic(counter);
        QVERIFY(wait(m_service->canClaim()));
        QSignalSpy changed(m_service.get(), &BonusService::changed);
        // Set 5 s early, so a server-stamped `lastClaim` passes the check below despite small
        // clock differences.
        const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-5);

        const std::optional<int> granted = wait(m_service->claimDailyBonus());

        QVERIFY(granted);
        // The grant is counted in MiB. A grant of 75 adds 75 * 1048576 = 78643200 bytes to the
        // counter.
        QVERIFY2(*granted >= 50 && *granted <= 100, qPrintable(QString::number(*granted)));
        QCOMPARE(bonusTraffic(), counter.value_or(0) + qint64(*granted) * 1048576);
        const auto doc = daily();
        QVERIFY(doc);
        const fs::Fields fields(doc->value("fields").toObject());
        // The daily document holds `lastClaim` and nothing else.
        QCOMPARE(fields.raw().keys(), QStringList({"lastClaim"}));
        // The server's time of the claim, not the clock's.
        QVERIFY(*fields.timestamp("lastClaim") >= before);
        // One claim emits `changed` exactly twice, and the service is idle afterwards.
        QCOMPARE(changed.size(), 2);
        QVERIFY(!m_service->isBusy());
        QCOMPARE(commits(), 1);
    }

    // Calendar days in local time: the time of day and the 24-hour distance do not matter.
    void sameDayRule_data()
    {
        QTest::addColumn<QDateTime>("lastClaim");
        QTest::addColumn<QDateTime>("now");
        QTest::addColumn<bool>("allowed");
        // 18:59 and 19:01 UTC of the same UTC day, but two local days.
        QTest::newRow("23:59, then 00:01 the next day") << local(3, 1, 23, 59) << local(3, 2, 0, 1) << true;
        // Two UTC days, one local day.
        QTest::newRow("00:01, then 23:59 the same day") << local(3, 2, 0, 1) << local(3, 2, 23, 59) << false;
        QTest::newRow("a minute later") << local(3, 2, 12, 0) << local(3, 2, 12, 1) << false;
        QTest::newRow("a week later") << local(3, 2, 12, 0) << local(3, 9, 11, 0) << true;
    }
    void sameDayRule()
    {
        QFETCH(QDateTime, lastClaim);
        QFETCH(QDateTime, now);
        QFETCH(bool, allowed);
        // Stored as UTC: 23:59 local on 1 March is 18:59 UTC.
        setLastClaim(lastClaim.toUTC());
        setBonusTraffic(1000);
        // Only the service's clock moves. The stored claim stays as written.
        m_now = now;
        QCOMPARE(wait(m_service->canClaim()), allowed);
        if (allowed) {
            const auto granted = wait(m_service->claimDailyBonus());
            QVERIFY(granted);
            QCOMPARE(bonusTraffic(), 1000 + qint64(*granted) * 1048576);
        } else {
            QSignalSpy changed(m_service.get(), &BonusService::changed);
            // A refused claim throws this text. It still emits `changed` twice and commits
            // nothing.
            QCOMPARE(claimFailure(), QStringLiteral("Exception: Already claimed today"));
            QVERIFY(!m_service->isBusy());
            QCOMPARE(changed.size(), 2);
            QCOMPARE(bonusTraffic(), 1000);
            QCOMPARE(commits(), 0);
        }
    }

    void dailyDocumentWithoutLastClaim()
    {
        // The daily document exists but has no `lastClaim`. The test expects this to be treated as
        // already claimed.
        QVERIFY(m_backend.ownerWrite(dailyPath(), {{"note", fs::stringValue("migrated")}}));
        QVERIFY(!wait(m_service->canClaim()));
        QVERIFY(!claimFailure().isEmpty());
        QVERIFY(!m_service->isBusy());
        QCOMPARE(commits(), 0);
        // The counter field was removed in `init`, so 0 here means nothing was added.
        QCOMPARE(bonusTraffic(), 0);
    }

    // A second claim while one runs ends at once with nothing, and only one grant is made.
    void concurrentClaimsGrantOnce()
    {
        setBonusTraffic(0);
        QSignalSpy changed(m_service.get(), &BonusService::changed);
        // Not awaited, so the claim is still in progress when the next call is made.
        auto first = m_service->claimDailyBonus();
        QVERIFY(m_service->isBusy());
        // The second call ends at once with no grant while the first is still busy.
        QCOMPARE(wait(m_service->claimDailyBonus()), std::optional<int>());
        const auto granted = wait(std::move(first));
        QVERIFY(granted);
        QCOMPARE(bonusTraffic(), qint64(*granted) * 1048576);
        QCOMPARE(commits(), 1);
        QCOMPARE(changed.size(), 2);
        // And the day is taken now.
        QVERIFY(!wait(m_service->canClaim()));
    }

    // Both writes or none: without a user document the daily document is not made either.
    void noUserDocumentWritesNothing()
    {
        // The user document is saved so it can be restored below for the later tests.
        const auto user = m_backend.ownerGet(userPath());
        QVERIFY(user);
        QVERIFY(m_backend.ownerDelete(userPath()));
        // Without the user document the claim fails with the database's not-found status. Because
        // both writes go together, no daily document is made either.
        QVERIFY(claimFailure().startsWith(QStringLiteral("[not-found]")));
        QVERIFY(!m_service->isBusy());
        QVERIFY(!daily());
        QVERIFY(m_backend.ownerWrite(userPath(), user->value("fields").toObject()));
    }

    void failedReadMeansNo()
    {
        // The relay answers 503 to any request whose path contains `/bonuses/daily`. `canClaim`
        // then reports false.
        m_backend.dbRelay.respond(QStringLiteral("/bonuses/daily"), 503, R"({"error":{"code":503,"status":"UNAVAILABLE"}})");
        QVERIFY(!wait(m_service->canClaim()));
    }

    void nobodySignedIn()
    {
        // A second app that never signs in. It reuses the machine-id file the main app wrote.
        TestApp guest(m_backend.config(), m_dir.filePath("machine-id"));
        BonusService s(guest.auth.get(), &guest.database);
        // Cleared after the guest app is built, so only the service's own requests are counted.
        m_backend.dbRelay.clearRequests();
        QVERIFY(!wait(s.canClaim()));
        QSignalSpy changed(&s, &BonusService::changed);
        QCOMPARE(wait(s.claimDailyBonus()), std::optional<int>());
        QCOMPARE(changed.size(), 0);
        // With nobody signed in, neither call reaches the database.
        QCOMPARE(m_backend.dbRelay.requests().size(), 0);
    }
};

QTEST_GUILESS_MAIN(TestBonus)
#include "test_bonus.moc"

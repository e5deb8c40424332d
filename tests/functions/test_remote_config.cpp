/*
 * Tests RemoteConfigService on one shared AppDio that talks to a local FunctionsPeer with no
 * signed-in user. Each case scripts getPublicConfig answers, creates a service and awaits init().
 * It then checks the getters, the stored config, the changed and serversUpdated signals, the
 * refresh timer and the log lines. Services built with a 50 ms interval re-fetch during the test,
 * so later answers merge into the config while QTRY macros wait. init() pauses first so a late
 * re-fetch from the last case's service cannot land in the new case's call counts.
 */
#include "core/log.h"
#include "peers/functions_peer.h"
#include "services/app_dio.h"
#include "services/remote_config_service.h"
#include "support/wait.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>

using namespace kivo;
using namespace kivo::test;
using namespace std::chrono_literals;

namespace {

// Never yields a token, so every request goes without an Authorization header.
class NoTokens : public IdTokenProvider {
public:
    QCoro::Task<std::optional<QString>> getSafeIdTokenForService(bool) override { co_return std::nullopt; }
};

// Put under keys the service must never store; the tests check that it reaches neither the config
// nor any log line.
const QString kSecret = QStringLiteral("plg-live-secret-5f3a9c2e71");

} // namespace

class TestRemoteConfig : public QObject {
    Q_OBJECT
    FunctionsPeer m_peer;
    NoTokens m_tokens;
    // Made once in initTestCase and shared by every case's service, so it outlives them all.
    std::unique_ptr<AppDio> m_dio;

    // Cases pass times = 1 where a later script must take over after one answer, as in
    // laterAnswersMerge and failedFetches.
    void answer(const QJsonObject &config, int times = -1)
    {
        m_peer.scriptResult(QStringLiteral("getPublicConfig"), config, times);
    }

private Q_SLOTS:
    void initTestCase()
    {
        Log::setConsoleEnabled(false);
        QVERIFY(m_peer.start());
        AppConfig c;
        c.functionsUrl = m_peer.baseUrl();
        m_dio = std::make_unique<AppDio>(c, &m_tokens);
    }

    void init()
    {
        // A re-fetch that a previous case's service sent just before it went away may
        // still be on its way to the peer; let it land before the counts start.
        QTest::qWait(150);
        m_peer.clearScripts();
        m_peer.clearCalls();
        // goneWhileTheFunctionAnswers sets a 1000 ms delay, so each case resets it.
        m_peer.setAnswerDelay(QStringLiteral("getPublicConfig"), 0ms);
        Log::clear();
    }

    void emptyAnswerIsNoConfiguration()
    {
        answer({});
        RemoteConfigService rc(m_dio.get());
        QSignalSpy changed(&rc, &RemoteConfigService::changed);
        QVERIFY(!wait(rc.init()));
        QVERIFY(!rc.isInitialized());
        // A failed init starts no refresh timer.
        QVERIFY(!rc.refreshTimer());
        QCOMPARE(changed.count(), 0);
        // Not initialised: the next init fetches again.
        QVERIFY(!wait(rc.init()));
        QCOMPARE(m_peer.callsOf("getPublicConfig").size(), 2);
    }

    void neverStoredKeys()
    {
        answer({{"platega_secret", kSecret}, {"yoomoney_token", kSecret}});
        RemoteConfigService rc(m_dio.get());
        QSignalSpy changed(&rc, &RemoteConfigService::changed);
        // Even though nothing of it is stored, an answer with only such keys is a non-empty answer
        // and counts as a configuration.
        QVERIFY(wait(rc.init())); // only such keys: still a non-empty answer
        QCOMPARE(changed.count(), 1);
        QVERIFY(rc.config().isEmpty());
        // The secret must not appear in any line, not just in RemoteConfig ones.
        for (const QString &line : Log::lines())
            QVERIFY2(!line.contains(kSecret), qPrintable(line));
    }

    void getters_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QJsonValue>("value"); // undefined: key absent
        QTest::addColumn<QString>("getter");
        QTest::addColumn<QVariant>("expected");
        // An undefined value marks a row whose key is left out of the answer.
        const QJsonValue absent(QJsonValue::Undefined);
        // Only the text "TRUE" and a true bool mean maintenance; the number 1 does not.
        // free_limit_gb takes whole positive numbers or their text, beyond 32 bits too. A
        // fraction, junk text, zero or a negative falls back to 10.
        QTest::newRow("maintenance TRUE") << "is_maintenance" << QJsonValue("TRUE") << "isMaintenance" << QVariant(true);
        QTest::newRow("maintenance 1") << "is_maintenance" << QJsonValue(1) << "isMaintenance" << QVariant(false);
        QTest::newRow("maintenance true") << "is_maintenance" << QJsonValue(true) << "isMaintenance" << QVariant(true);
        QTest::newRow("free limit \"20\"") << "free_limit_gb" << QJsonValue("20") << "freeLimitGb" << QVariant(20);
        QTest::newRow("free limit \"abc\"") << "free_limit_gb" << QJsonValue("abc") << "freeLimitGb" << QVariant(10);
        QTest::newRow("free limit 20.5") << "free_limit_gb" << QJsonValue(20.5) << "freeLimitGb" << QVariant(10);
        QTest::newRow("free limit 25") << "free_limit_gb" << QJsonValue(25) << "freeLimitGb" << QVariant(25);
        QTest::newRow("free limit beyond 32 bits") << "free_limit_gb" << QJsonValue(qint64(5000000000)) << "freeLimitGb"
                                                   << QVariant(qint64(5000000000));
        QTest::newRow("free limit beyond 32 bits, as text") << "free_limit_gb" << QJsonValue("5000000000") << "freeLimitGb"
                                                            << QVariant(qint64(5000000000));
        QTest::newRow("free limit negative") << "free_limit_gb" << QJsonValue(-5) << "freeLimitGb" << QVariant(10);
        QTest::newRow("free limit negative, as text") << "free_limit_gb" << QJsonValue("-5") << "freeLimitGb" << QVariant(10);
        QTest::newRow("free limit far below zero") << "free_limit_gb" << QJsonValue(-(qint64(1) << 62)) << "freeLimitGb"
                                                   << QVariant(10);
        QTest::newRow("free limit 0") << "free_limit_gb" << QJsonValue(0) << "freeLimitGb" << QVariant(10);
        QTest::newRow("price beyond 32 bits") << "subscription_price" << QJsonValue(qint64(3000000000)) << "subscriptionPrice"
                                              << QVariant(qint64(3000000000));
        QTest::newRow("price absent") << "subscription_price" << absent << "subscriptionPrice" << QVariant(149);
        QTest::newRow("price \"199\"") << "subscription_price" << QJsonValue("199") << "subscriptionPrice" << QVariant(199);
        QTest::newRow("message absent") << "maintenance_message" << absent << "maintenanceMessage"
                                        << QVariant(QStringLiteral("Мы проводим технические работы. Пожалуйста, зайдите позже."));
        QTest::newRow("message a number") << "maintenance_message" << QJsonValue(42) << "maintenanceMessage"
                                          << QVariant(QStringLiteral("42"));
        QTest::newRow("website absent") << "website_url" << absent << "websiteUrl" << QVariant(QString());
        QTest::newRow("channel") << "tg_channel_url" << QJsonValue("https://t.me/kivo") << "tgChannelUrl"
                                 << QVariant(QStringLiteral("https://t.me/kivo"));
        // A non-list admins value gives an empty list, but a list holding a non-string throws; an
        // invalid expected QVariant marks that row.
        QTest::newRow("admins") << "admins" << QJsonValue(QJsonArray{"u1", "u2"}) << "adminUids"
                                << QVariant(QStringList{"u1", "u2"});
        QTest::newRow("admins not a list") << "admins" << QJsonValue("u1") << "adminUids" << QVariant(QStringList());
        QTest::newRow("admins with a number") << "admins" << QJsonValue(QJsonArray{"u1", 7}) << "adminUids" << QVariant();
        QTest::newRow("server ips") << "server_ips" << QJsonValue(QJsonArray{"10.0.0.1"}) << "serverIps"
                                    << QVariant(QStringList{"10.0.0.1"});
    }

    void getters()
    {
        QFETCH(QString, key);
        QFETCH(QJsonValue, value);
        QFETCH(QString, getter);
        QFETCH(QVariant, expected);
        // The extra key keeps the answer non-empty in the absent rows, or init would fail as in
        // emptyAnswerIsNoConfiguration.
        QJsonObject config{{"other", 1}};
        if (!value.isUndefined())
            config.insert(key, value);
        answer(config);
        RemoteConfigService rc(m_dio.get());
        QVERIFY(wait(rc.init()));
        // Any getter name not listed falls through to serverIps.
        auto get = [&]() -> QVariant {
            if (getter == QLatin1String("isMaintenance")) return rc.isMaintenance();
            if (getter == QLatin1String("freeLimitGb")) return rc.freeLimitGb();
            if (getter == QLatin1String("subscriptionPrice")) return rc.subscriptionPrice();
            if (getter == QLatin1String("maintenanceMessage")) return rc.maintenanceMessage();
            if (getter == QLatin1String("websiteUrl")) return rc.websiteUrl();
            if (getter == QLatin1String("tgChannelUrl")) return rc.tgChannelUrl();
            if (getter == QLatin1String("adminUids")) return rc.adminUids();
            return rc.serverIps();
        };
        if (!expected.isValid()) {
            QVERIFY_THROWS_EXCEPTION(AppException, get()); // a type error reaches the caller
            return;
        }
        QCOMPARE(get(), expected);
    }

    void panelList_data()
    {
        QTest::addColumn<QJsonValue>("value"); // undefined: key absent
        QTest::addColumn<QStringList>("names"); // the panel list afterwards
        QTest::addColumn<QString>("line");      // the log line it writes, empty: none
        // The list from the first answer; rows that expect it mean the value under test left the
        // panels unchanged.
        const QStringList before{"Old"};
        // A list or the JSON text of a list replaces the panels. Empty text and numbers are
        // ignored without a line, and text that decodes to an object or fails to decode logs a
        // decode line. A list with a non-object item logs a non-fatal error and keeps the panels.
        QTest::newRow("list") << QJsonValue(QJsonArray{QJsonObject{{"name", "A"}}, QJsonObject{{"name", "B"}}})
                              << QStringList{"A", "B"} << QString();
        QTest::newRow("JSON text of a list") << QJsonValue(R"([{"name":"A"}])") << QStringList{"A"} << QString();
        QTest::newRow("empty text") << QJsonValue("") << before << QString();
        QTest::newRow("a number") << QJsonValue(5) << before << QString();
        QTest::newRow("JSON text of an object") << QJsonValue(R"({"name":"A"})") << before
                                                << "RemoteConfig: JSON Decode failed: ";
        QTest::newRow("text that is no JSON") << QJsonValue("[{") << before << "RemoteConfig: JSON Decode failed: ";
        QTest::newRow("absent") << QJsonValue(QJsonValue::Undefined) << before << QString();
        QTest::newRow("item that is no object") << QJsonValue(QJsonArray{QJsonObject{{"name", "A"}}, "B"}) << before
                                                << "RemoteConfigService: Error updating servers (non-fatal): ";
    }

    void panelList()
    {
        QFETCH(QJsonValue, value);
        QFETCH(QStringList, names);
        QFETCH(QString, line);
        const QStringList before{"Old"};
        // A 50 ms refresh interval, so re-fetches bring the value under test while the case waits.
        RemoteConfigService rc(m_dio.get(), nullptr, 50ms);
        // The spy is made before init so that the first panel list is counted.
        QSignalSpy updated(&rc, &RemoteConfigService::serversUpdated);
        answer({{"marzban_servers", QJsonArray{QJsonObject{{"name", "Old"}}}}});
        QVERIFY(wait(rc.init()));
        QVERIFY(updated.count() >= 1);
        // The re-fetches bring the value under test; an answer lacking the key keeps the
        // earlier value.
        QJsonObject next{{"free_limit_gb", 30}};
        if (!value.isUndefined())
            next.insert("marzban_servers", value);
        // The first answer is dropped; once freeLimitGb reads 30, a re-fetch of the new answer has
        // been merged.
        m_peer.clearScripts();
        answer(next);
        QTRY_COMPARE(rc.freeLimitGb(), 30);
        // The log and spy are reset after that merge, so only the effects of later re-fetches are
        // counted.
        Log::clear();
        updated.clear();
        const int calls = m_peer.callsOf("getPublicConfig").size();
        // At least two more fetches, so the checks see the state after the same answer was applied
        // again.
        QTRY_VERIFY(m_peer.callsOf("getPublicConfig").size() >= calls + 2);
        QTest::qWait(20); // the last answer merged
        QStringList got;
        for (const auto &s : rc.servers())
            got << s.name;
        if (value.isUndefined()) {
            // A missing key keeps its earlier value: the panel list is rebuilt from it.
            QCOMPARE(got, before);
            QVERIFY(Log::lines().filter(QStringLiteral("RemoteConfig")).isEmpty());
            return;
        }
        QCOMPARE(got, names);
        // serversUpdated fires only in rows where the panel list changed; rows that keep "Old"
        // must emit nothing during these re-fetches.
        QCOMPARE(updated.count() > 0, names != before);
        const QStringList lines = Log::lines().filter(QStringLiteral("RemoteConfig"));
        if (line.isEmpty())
            QVERIFY2(lines.isEmpty(), qPrintable(lines.join('\n')));
        else
            QVERIFY2(!lines.isEmpty() && lines.first().startsWith(line), qPrintable(lines.join('\n')));
    }

    void noPanelKeyAtStart()
    {
        answer({{"free_limit_gb", 5}});
        RemoteConfigService rc(m_dio.get());
        QVERIFY(wait(rc.init()));
        // An answer without marzban_servers at init logs exactly this one RemoteConfig: line.
        QCOMPARE(Log::lines().filter(QStringLiteral("RemoteConfig:")),
                 QStringList{QStringLiteral("RemoteConfig: No marzban_servers in config")});
    }

    void laterAnswersMerge()
    {
        RemoteConfigService rc(m_dio.get(), nullptr, 50ms);
        // The first answer is given once, and the second script answers every re-fetch after it.
        answer({{"website_url", "https://a"}, {"tg_channel_url", "https://t"}, {"marzban_servers", QJsonArray()}}, 1);
        QVERIFY(wait(rc.init()));
        answer({{"website_url", "https://b"}, {"platega_api_key", kSecret}});
        QTRY_COMPARE(rc.websiteUrl(), QStringLiteral("https://b"));
        // tgChannelUrl is absent from the second answer, so merging keeps the first answer's
        // value.
        QCOMPARE(rc.tgChannelUrl(), QStringLiteral("https://t")); // kept from the earlier answer
        // The merged config still drops keys that are never stored.
        QVERIFY(!rc.config().contains("platega_api_key"));
    }

    void secondInitDoesNotFetchAgain()
    {
        answer({{"free_limit_gb", 5}});
        RemoteConfigService rc(m_dio.get());
        QVERIFY(wait(rc.init()));
        QVERIFY(rc.refreshTimer() && rc.refreshTimer()->isActive());
        // Without an interval argument, the timer refreshes every 300 000 ms, five minutes.
        QCOMPARE(rc.refreshTimer()->interval(), 300 * 1000);
        // The id is compared after the second init to show the timer was not restarted.
        const int timerId = rc.refreshTimer()->timerId();
        QCOMPARE(m_peer.callsOf("getPublicConfig").size(), 1);
        QVERIFY(wait(rc.init()));
        QCOMPARE(m_peer.callsOf("getPublicConfig").size(), 1);
        QCOMPARE(rc.refreshTimer()->timerId(), timerId);
        // The second init returns before it logs, so there is a single "Initializing..." line.
        QCOMPARE(Log::lines().filter(QStringLiteral("RemoteConfigService: Initializing...")).size(), 1);
        rc.dispose();
        // dispose() removes the refresh timer.
        QVERIFY(!rc.refreshTimer());
    }

    void failedFetches()
    {
        m_peer.scriptError(QStringLiteral("getPublicConfig"), 500, "INTERNAL", "INTERNAL", 1);
        RemoteConfigService rc(m_dio.get(), nullptr, 50ms);
        // A failed first fetch leaves the service uninitialised, so the next init fetches again
        // and succeeds with 7.
        QVERIFY(!wait(rc.init()));
        QVERIFY(!Log::lines().filter(QStringLiteral("RemoteConfigService: Public config function failed: ")).isEmpty());
        answer({{"free_limit_gb", 7}}, 1);
        QVERIFY(wait(rc.init()));
        // A failed re-fetch keeps the last good values.
        m_peer.scriptError(QStringLiteral("getPublicConfig"), 503, "UNAVAILABLE", "down");
        const int calls = m_peer.callsOf("getPublicConfig").size();
        // Two failed re-fetches leave the last good value and the initialised state in place.
        QTRY_VERIFY(m_peer.callsOf("getPublicConfig").size() >= calls + 2);
        QCOMPARE(rc.freeLimitGb(), 7);
        QVERIFY(rc.isInitialized());
    }

    // A service that goes while its fetch is out: the late answer, a failure that the
    // service would log, resumes nothing of it.
    void goneWhileTheFunctionAnswers()
    {
        m_peer.scriptError(QStringLiteral("getPublicConfig"), 500, "INTERNAL", "INTERNAL", 1);
        // The failure arrives a second late, leaving time to destroy the service while the request
        // is out.
        m_peer.setAnswerDelay(QStringLiteral("getPublicConfig"), 1000ms);
        auto rc = std::make_unique<RemoteConfigService>(m_dio.get());
        // The task is held in fetch while the service it belongs to is destroyed below.
        auto fetch = rc->init();
        // The peer now holds the request, so the service goes while its answer is still out.
        QTRY_COMPARE(m_peer.pending(QStringLiteral("getPublicConfig")), 1);
        rc.reset();
        // The functions client has the answer: the service's own line would follow at once.
        QTRY_VERIFY(!Log::lines().filter(QStringLiteral("AppDio: Cloud function 'getPublicConfig' error: 500")).isEmpty());
        // No RemoteConfigService line appears, so nothing of the destroyed service resumed.
        QCOMPARE(Log::lines().filter(QStringLiteral("RemoteConfigService: Public config")), QStringList());
    }
};

QTEST_GUILESS_MAIN(TestRemoteConfig)
#include "test_remote_config.moc"

/*
 * Drives MarzbanService against PanelFixture's local HTTPS panel peers, a scripted backend
 * function stub and an in-memory store, and checks the requests each synchronisation sends and the
 * MarzbanUser it returns. Each test builds a service through service() or onePanel(), which give
 * it the panel list with updateServers before any call. It then waits on syncUser and inspects the
 * panel's recorded request lines, its stored accounts, the store's values and the log. init()
 * resets the fixture before every test and seeds the fallback name, so runs use kName unless a
 * test stores a session or removes that value. Data-driven tests pair a _data table with a method
 * that fetches its columns by name.
 */
#include "panel_fixture.h"

#include "peers/delay_relay.h"

#include <QJsonArray>
#include <QNetworkProxy>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <limits>

using namespace kivo;
using namespace kivo::test;

namespace {

// Account name every run uses unless a test stores a session id or removes the stored fallback;
// init() seeds it under mz_username.
const QString kName = QStringLiteral("utestuser1");
// Undefined value, used in the tables to mean "no account seeded" or "no update expected"; it
// differs from kNull, a stored null data_limit, which means no limit.
const QJsonValue kAbsent(QJsonValue::Undefined);
const QJsonValue kNull(QJsonValue::Null);

// Expected PUT body when the service both sets a limit and reactivates: updateBody(0) is the
// premium lift, updateBody(kFreeLimit) the free cap. Rows where the status must be left to the
// panel expect a body with data_limit alone.
QJsonValue updateBody(qint64 limit)
{
    return QJsonObject{{"data_limit", limit}, {"status", "active"}};
}

} // namespace

class TestMarzbanService : public QObject {
    Q_OBJECT
    PanelFixture f;

    // Builds a service over the fixture's store and f.dio and hands it the panel list at once,
    // because the runs below read the panels given through updateServers. The caller owns the
    // result; destroying it, as fallbackUsername does, stands for a restart.
    std::unique_ptr<MarzbanService> service(const QList<MarzbanServerConfig> &panels, AppConfig config)
    {
        auto s = std::make_unique<MarzbanService>(config, f.store.get(), f.dio.get());
        s->updateServers(panels);
        return s;
    }
    // f.config() must already trust the fixture's panel, since trust() shows that an empty CA file
    // leaves a panel unreached.
    std::unique_ptr<MarzbanService> onePanel(AppConfig config)
    {
        return service({PanelFixture::marzban("Panel A", f.panel.baseUrl())}, config);
    }
    std::unique_ptr<MarzbanService> onePanel() { return onePanel(f.config()); }

    // One CA file that trusts every one of `panels`.
    static QString caBundle(const QTemporaryDir &dir, const QList<PanelPeer *> &panels)
    {
        // The bundle lives inside dir, so the caller's QTemporaryDir must outlive every run that
        // uses it; if the file cannot be created, the empty path leaves no CA configured.
        QFile both(dir.filePath("cas.pem"));
        if (!both.open(QIODevice::WriteOnly))
            return {};
        // CA files that cannot be opened are skipped without an error, so a bundle may trust fewer
        // panels than listed.
        for (const PanelPeer *p : panels) {
            QFile in(p->caFile());
            if (in.open(QIODevice::ReadOnly))
                both.write(in.readAll());
        }
        return both.fileName();
    }

    // Filters the fixture panel's log by exact path across all methods; callers then pick the
    // method they need, e.g. the PUTs from the user's path, which GETs share.
    QList<PanelPeer::Request> requestsTo(const QString &path) const
    {
        QList<PanelPeer::Request> out;
        for (const auto &r : f.panel.requests()) {
            if (r.path == path)
                out << r;
        }
        return out;
    }

private Q_SLOTS:
    // Starts the fixture's servers once for the whole class; a failure aborts with the fixture's
    // error text.
    void initTestCase()
    {
        QString error;
        QVERIFY2(f.start(&error), qPrintable(error));
    }

    void init()
    {
        // Reset per test so requests, accounts, scripts and store values from the previous case do
        // not leak; the fallback name is then reinserted so the default user is kName.
        f.reset();
        f.store->values.insert(QStringLiteral("mz_username"), kName);
    }

    // What one synchronisation sends for each state of the account, and what it leaves.
    void accountStates_data()
    {
        // Columns: the premium flag passed to syncUser, an optional limit override, the account
        // seeded on the panel, then the expected request lines, PUT body and account afterwards.
        QTest::addColumn<bool>("premium");
        QTest::addColumn<qint64>("override"); // -1: none
        QTest::addColumn<QJsonValue>("limit"); // the account's data_limit; undefined: no account
        QTest::addColumn<QString>("status");
        QTest::addColumn<qint64>("used");
        QTest::addColumn<QStringList>("requests");
        QTest::addColumn<QJsonValue>("put"); // undefined: no update
        QTest::addColumn<QJsonValue>("limitAfter");
        QTest::addColumn<QString>("statusAfter");

        const QString get = "GET /api/user/" + kName;
        const QString reset = "POST /api/user/" + kName + "/reset";
        const QString put = "PUT /api/user/" + kName;
        const QString create = "POST /api/user";
        // Premium update body: data_limit 0 in the request, which the panel stores as null, as the
        // premium rows' limitAfter of kNull shows.
        const QJsonValue lift = updateBody(0);

        // An active premium account with no limit needs nothing: only the read is sent and the
        // account is left as it was.
        QTest::newRow("premium, no limit, active") << true << -1ll << kNull << "active" << 5ll
                                                   << QStringList{get} << kAbsent << kNull << "active";
        // A stored 0 counts as no limit for premium, so no update is sent and the 0 stays.
        QTest::newRow("premium, 0 from an older panel") << true << -1ll << QJsonValue(0) << "active" << 5ll
                                                        << QStringList{get} << kAbsent << QJsonValue(0) << "active";
        // Limited or disabled premium accounts are reset, then updated with the lift; the panel
        // ends with a null limit and an active status.
        QTest::newRow("premium, limited at the limit") << true << -1ll << QJsonValue(kFreeLimit) << "limited" << kFreeLimit
                                                       << QStringList{get, reset, put} << lift << kNull << "active";
        QTest::newRow("premium, no limit but disabled") << true << -1ll << kNull << "disabled" << 5ll
                                                        << QStringList{get, reset, put} << lift << kNull << "active";
        // A missing account is created after the read; for premium it is made with no limit, for
        // free with kFreeLimit.
        QTest::newRow("premium, no account") << true << -1ll << kAbsent << "" << 0ll << QStringList{get, create}
                                             << kAbsent << kNull << "active";
        // A free account already at the free cap is left limited; the service does not try to lift
        // it.
        QTest::newRow("free, at the limit and limited") << false << -1ll << QJsonValue(kFreeLimit) << "limited" << kFreeLimit
                                                        << QStringList{get} << kAbsent << QJsonValue(kFreeLimit) << "limited";
        // A free account without a cap, null here and 0 in the next row, gets a PUT to kFreeLimit;
        // with 1000 bytes used it stays active.
        QTest::newRow("free, no limit") << false << -1ll << kNull << "active" << 1000ll << QStringList{get, put}
                                        << updateBody(kFreeLimit) << QJsonValue(kFreeLimit) << "active";
        QTest::newRow("free, 0 from an older panel") << false << -1ll << QJsonValue(0) << "active" << 1000ll
                                                     << QStringList{get, put} << updateBody(kFreeLimit)
                                                     << QJsonValue(kFreeLimit) << "active";
        // An older 5 GiB cap that has limited the account is raised to kFreeLimit, and the same
        // PUT reactivates it.
        QTest::newRow("free, a smaller old limit") << false << -1ll << QJsonValue(5 * kGiB) << "limited" << 5 * kGiB
                                                   << QStringList{get, put} << updateBody(kFreeLimit)
                                                   << QJsonValue(kFreeLimit) << "active";
        // With an override of 2 GiB and 3 GiB used, the service PUTs 2 GiB with status active, yet
        // the panel then limits the account because usage is over the new cap; the result reports
        // the panel's limited.
        QTest::newRow("free, over a new lower limit") << false << 2 * kGiB << QJsonValue(kFreeLimit) << "active" << 3 * kGiB
                                                      << QStringList{get, put} << updateBody(2 * kGiB)
                                                      << QJsonValue(2 * kGiB) << "limited";
        QTest::newRow("free, no account") << false << -1ll << kAbsent << "" << 0ll << QStringList{get, create}
                                          << kAbsent << QJsonValue(kFreeLimit) << "active";
    }

    void accountStates()
    {
        QFETCH(bool, premium);
        QFETCH(qint64, override);
        QFETCH(QJsonValue, limit);
        QFETCH(QString, status);
        QFETCH(qint64, used);
        QFETCH(QStringList, requests);
        QFETCH(QJsonValue, put);
        QFETCH(QJsonValue, limitAfter);
        QFETCH(QString, statusAfter);
        // An undefined limit seeds no account, so the read finds none and a creation follows.
        if (!limit.isUndefined())
            f.panel.putUser(kName, limit, status, used);

        auto s = onePanel();
        QSignalSpy changed(s.get(), &MarzbanService::changed);
        // An override below zero in the table means none and is passed as std::nullopt, here and
        // in the second run.
        const MarzbanUser user = wait(s->syncUser(premium, override < 0 ? std::nullopt : std::optional<qint64>(override)));

        // The exact sequence of request lines is the contract: a limited premium account must go
        // GET, reset, PUT and nothing more.
        QCOMPARE(f.panel.requestLines(), requests);
        const auto puts = requestsTo("/api/user/" + kName);
        // Only the PUTs to the user's path are kept; the GET shares that path, and the reset POST
        // has its own.
        const QList<PanelPeer::Request> putRequests = [&] {
            QList<PanelPeer::Request> out;
            for (const auto &r : puts) {
                if (r.method == "PUT")
                    out << r;
            }
            return out;
        }();
        if (put.isUndefined())
            QVERIFY(putRequests.isEmpty());
        else
            QCOMPARE(putRequests.first().json(), put);

        // The panel's stored account after the run, including what the panel did on its own after
        // the update, such as limiting an account over a lowered cap.
        const QJsonObject account = *f.panel.user(kName);
        QCOMPARE(account.value("data_limit"), limitAfter);
        QCOMPARE(account.value("status").toString(), statusAfter);
        // The result is what the panel last answered.
        QCOMPARE(user.status, statusAfter);
        // Each fixture account carries one link, so the result holds exactly one and it matches
        // the panel's.
        QCOMPARE(user.links.size(), 1);
        QCOMPARE(user.links.first(), account.value("links").toArray().first().toString());
        QCOMPARE(user.usedTraffic, account.value("used_traffic").toInteger());
        QCOMPARE(s->lastUser()->links, user.links);
        // At least one changed signal; the exact count is not fixed by this test.
        QVERIFY(changed.count() >= 1);
        // A second run against the account it left sends only the read.
        f.panel.clearRequests();
        wait(s->syncUser(premium, override < 0 ? std::nullopt : std::optional<qint64>(override)));
        QCOMPARE(f.panel.requestLines(), QStringList{"GET /api/user/" + kName});
    }

    // A free user's new limit leaves the account's status to the panel: an account the
    // administrator disabled, or one whose time ran out, is not revived, and the result
    // says what the panel holds.
    void freeLimitLeavesTheStatus_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<qint64>("expireIn"); // seconds from now; 0: no expiry
        QTest::addColumn<QJsonValue>("put");
        QTest::addColumn<QString>("statusAfter");
        const qint64 day = 24 * 3600;
        // A body with data_limit only: leaving out the status keeps a disabled or expired account
        // from being set active.
        const QJsonValue limitOnly(QJsonObject{{"data_limit", kFreeLimit}});
        QTest::newRow("disabled by the administrator") << "disabled" << 0ll << limitOnly << "disabled";
        QTest::newRow("expired") << "expired" << -day << limitOnly << "expired";
        QTest::newRow("active, its time running") << "active" << day << updateBody(kFreeLimit) << "active";
        // A limited account gets status active in the same body, since the raised cap is what lets
        // it run again.
        QTest::newRow("limited under the old limit") << "limited" << 0ll << updateBody(kFreeLimit) << "active";
    }

    void freeLimitLeavesTheStatus()
    {
        QFETCH(QString, status);
        QFETCH(qint64, expireIn);
        QFETCH(QJsonValue, put);
        QFETCH(QString, statusAfter);
        // Every row starts from a 1 GiB cap with 2 GiB used; only the status and the expiry
        // differ.
        f.panel.putUser(kName, QJsonValue(kGiB), status, 2 * kGiB);
        // A zero expireIn leaves the account with no expiry; a negative one puts it in the past.
        if (expireIn != 0)
            f.panel.setExpire(kName, QDateTime::currentSecsSinceEpoch() + expireIn);
        auto s = onePanel();
        const MarzbanUser user = wait(s->syncUser(false));
        // The result must already say what the panel will hold, not what the service asked for.
        QCOMPARE(user.status, statusAfter);
        // Seconds later, after the panel's own review, the account is what the result said.
        const QJsonObject account = *f.panel.user(kName);
        QCOMPARE(account.value("status").toString(), statusAfter);
        QCOMPARE(account.value("data_limit"), QJsonValue(kFreeLimit));
        QList<QJsonValue> puts;
        for (const auto &r : f.panel.requests()) {
            if (r.method == "PUT")
                puts << r.json();
        }
        // Exactly one PUT in every row; only its body differs.
        QCOMPARE(puts, QList<QJsonValue>{put});
    }

    // The creation body: its members in order, null for no limit; one Authorization header.
    void creationRequest_data()
    {
        QTest::addColumn<bool>("premium");
        QTest::addColumn<QByteArray>("body");
        // The body bytes are compared exactly, so member order and the null limit for premium are
        // part of the contract; the inbounds come from the panel entry's list.
        QTest::newRow("free") << false
                              << QByteArray(R"({"username":"utestuser1","proxies":{"vless":{}},"inbounds":{"vless":)"
                                            R"(["VLESS TCP REALITY","VLESS GRPC"]},"data_limit":10737418240,"status":"active"})");
        QTest::newRow("premium") << true
                                 << QByteArray(R"({"username":"utestuser1","proxies":{"vless":{}},"inbounds":{"vless":)"
                                               R"(["VLESS TCP REALITY","VLESS GRPC"]},"data_limit":null,"status":"active"})");
    }

    void creationRequest()
    {
        QFETCH(bool, premium);
        QFETCH(QByteArray, body);
        // The panel gets two inbounds so the created account has two links, and the service's
        // entry lists the same two for the creation body.
        f.panel.setInbounds({"VLESS TCP REALITY", "VLESS GRPC"});
        auto panel = PanelFixture::marzban("Panel A", f.panel.baseUrl());
        panel.inbounds = QStringList{"VLESS TCP REALITY", "VLESS GRPC"};
        auto s = service({panel}, f.config());
        const MarzbanUser user = wait(s->syncUser(premium));
        f.panel.setInbounds({"VLESS TCP REALITY"});
        const auto posts = requestsTo("/api/user");
        // One creation only, carrying the single Bearer token that the fixture's panel accepts for
        // index 0.
        QCOMPARE(posts.size(), 1);
        QCOMPARE(posts.first().body, body);
        QCOMPARE(posts.first().authorization, QByteArray("Bearer panel-admin-token-0"));
        QCOMPARE(user.links.size(), 2); // one per inbound
        QVERIFY(!f.linesStartingWith("MarzbanService: Creating user utestuser1 on Panel A").isEmpty());
    }

    // A rejected admin token is refreshed once; the update then carries the new one.
    void staleAdminToken_data()
    {
        QTest::addColumn<bool>("refreshAccepted");
        QTest::newRow("fresh token accepted") << true;
        QTest::newRow("fresh token refused too") << false;
    }

    void staleAdminToken()
    {
        QFETCH(bool, refreshAccepted);
        // The stale token is in the store before the service exists, so the first GET uses it and
        // gets 401.
        const QString stale = QStringLiteral("stale-admin-token-0f3b9e77d2a4");
        // When the refresh is to be refused, the backend hands out a token the panel does not
        // know, so the retry also gets 401.
        const QString fresh = refreshAccepted ? f.panel.issueToken() : QStringLiteral("refused-admin-token-a81c4e09b7");
        f.store->values.insert(QStringLiteral("mz_token_0"), stale);
        // The token function answers with the fresh token; its call must carry serverIndex 0, the
        // panel's position in the list.
        f.functions.scriptResult(QStringLiteral("getMarzbanToken"), QJsonObject{{"token", fresh}});
        // A null limit on a free account forces the PUT, which shows which token is used after the
        // refresh.
        f.panel.putUser(kName, kNull, "active", 0); // free: the limit must be set

        auto s = onePanel();
        const MarzbanUser user = wait(s->syncUser(false));

        const auto calls = f.functions.callsOf(QStringLiteral("getMarzbanToken"));
        // One refresh per run: a second 401 after refreshing is reported as an API error and not
        // retried.
        QCOMPARE(calls.size(), 1);
        QCOMPARE(calls.first().data.toObject().value("serverIndex"), QJsonValue(0));
        // The fresh token replaces the stale one in the store even when the panel then refuses it.
        QCOMPARE(f.store->values.value(QStringLiteral("mz_token_0")), fresh);
        QStringList auths;
        for (const auto &r : f.panel.requests())
            auths << QString::fromUtf8(r.method + " " + r.authorization);
        QVERIFY(!f.linesStartingWith("MarzbanService: 401 Unauthorized for Panel A, refreshing token...").isEmpty());
        if (refreshAccepted) {
            QCOMPARE(auths, (QStringList{"GET Bearer " + stale, "GET Bearer " + fresh, "PUT Bearer " + fresh}));
            QCOMPARE(user.links.size(), 1);
        } else {
            QCOMPARE(auths, (QStringList{"GET Bearer " + stale, "GET Bearer " + fresh}));
            QCOMPARE(f.linesStartingWith("MarzbanService: Panel A API error (401): Bad response: status code 401").size(), 1);
            QVERIFY(user.links.isEmpty());
        }
        // No log line may contain either token, in both rows.
        for (const QString &line : Log::lines()) {
            QVERIFY2(!line.contains(stale) && !line.contains(fresh), qPrintable(line));
        }
    }

    // Slow panels: every panel has its read before any answers, and the result is merged
    // in the panels' order whatever order they answer in (here the last first). A panel
    // that fails leaves the others' links; a user change while the panels answer drops
    // the result.
    void panelsAtOnce_data()
    {
        QTest::addColumn<QString>("event");
        QTest::addColumn<QList<int>>("linkPanels");
        QTest::newRow("all answer") << "" << QList<int>{0, 1, 2};
        QTest::newRow("the second fails") << "B fails" << QList<int>{0, 2};
        QTest::newRow("the user changes meanwhile") << "user change" << QList<int>{};
    }

    void panelsAtOnce()
    {
        QFETCH(QString, event);
        QFETCH(QList<int>, linkPanels);
        // Two extra panels with their own certificates; caBundle lets one configuration trust all
        // three.
        PanelPeer b, c;
        QString error;
        QVERIFY2(b.start(&error) && c.start(&error), qPrintable(error));
        QTemporaryDir dir;
        AppConfig config = f.config();
        config.panelCaFile = caBundle(dir, {&f.panel, &b, &c});
        QString name = kName;
        // For the user-change row the fallback name is removed and a session stored, so the run
        // uses the name derived from the session id.
        if (event == "user change") {
            f.store->values.remove("mz_username");
            f.storeSession({{"localId", "aliceUid0001"}});
            name = QStringLiteral("ualiceuid0001");
        }
        const QList<PanelPeer *> peers{&f.panel, &b, &c};
        for (int i = 0; i < peers.size(); ++i) {
            PanelPeer &p = *peers[i];
            // Each peer accepts only the token for its own index, so a token sent to the wrong
            // panel would be refused.
            p.acceptToken(QStringLiteral("panel-admin-token-%1").arg(i));
            // A distinct link template per panel makes each merged link show which panel it came
            // from, e.g. panel-2 for the third.
            p.setLinkTemplates({QStringLiteral("vless://{username}@panel-%1.example:443").arg(i)});
            // The last one's account needs the free limit: its update follows its read.
            p.putUser(name, i == 2 ? kNull : QJsonValue(kFreeLimit), "active", 100 * (i + 1));
            // Held answers keep each request pending, so the test decides the order in which the
            // panels answer.
            p.holdAnswers();
        }
        if (event == "B fails")
            b.script("GET", "/api/user/" + name, {502, "<html>Bad Gateway</html>", "text/html"});
        auto s = service({PanelFixture::marzban("Panel A", f.panel.baseUrl()), PanelFixture::marzban("Panel B", b.baseUrl()),
                          PanelFixture::marzban("Panel C", c.baseUrl())},
                         config);

        auto run = s->syncUser(false);
        // True once every panel holds exactly its GET: all reads go out before any answer, so the
        // panels are queried at the same time, not one after another.
        const auto read = [&peers, &name] {
            for (const PanelPeer *p : peers) {
                if (p->requestLines() != QStringList{"GET /api/user/" + name})
                    return false;
            }
            return true;
        };
        QTRY_VERIFY_WITH_TIMEOUT(read(), 10000);
        if (event == "user change") {
            f.storeSession({{"localId", "bobUid000002"}});
            // The change starts while all three reads are pending; the answers released after it
            // belong to the previous user.
            auto change = s->onUserChanged(QStringLiteral("bobUid000002"));
            for (PanelPeer *p : peers)
                p->releaseAnswers();
            // The interrupted run throws AppException instead of returning the previous user's
            // result, and lastUser stays empty.
            QVERIFY_THROWS_EXCEPTION(AppException, wait(std::move(run)));
            wait(std::move(change));
            QVERIFY(!s->lastUser());
            QCOMPARE(f.linesStartingWith("MarzbanService: The user changed during the synchronisation").size(), 1);
            return;
        }
        // C answers first and its PUT follows its read before A or B answers, so each panel
        // proceeds on its own.
        c.releaseAnswers();
        QTRY_COMPARE_WITH_TIMEOUT(c.requestLines().size(), 2, 10000);
        QCOMPARE(c.requestLines().last(), "PUT /api/user/" + name);
        b.releaseAnswers();
        f.panel.releaseAnswers();
        const MarzbanUser user = wait(std::move(run));

        // linkPanels holds each link's panel index in list order, e.g. {0, 2} when B fails,
        // although C answered first.
        QCOMPARE(user.linkPanels, linkPanels);
        QStringList links;
        qint64 used = 0;
        // Expected values are rebuilt from the row: panel i holds 100*(i+1) bytes, so all three
        // give 100+200+300 = 600 and without B 100+300 = 400.
        for (const int i : linkPanels) {
            links << QStringLiteral("vless://%1@panel-%2.example:443").arg(name).arg(i);
            used += 100 * (i + 1);
        }
        QCOMPARE(user.links, links);
        QCOMPARE(user.usedTraffic, used);
        QCOMPARE(f.linesStartingWith("MarzbanService: Panel B API error (502)").size(), event == "B fails" ? 1 : 0);
        QCOMPARE(s->lastUser()->links, links);
    }

    // The warm-up opens each Marzban panel's connection, TLS handshake and all, without a
    // request; the synchronisation then takes it rather than opening one, and a second
    // warm-up finds it open.
    void warmUpOpensTheConnection()
    {
        // Zero-delay relay in front of the fixture's panel that records each connection it
        // forwards and what the client sends on it.
        DelayRelay relay(std::chrono::milliseconds(0));
        QVERIFY(relay.start(f.panel.port()));
        f.panel.putUser(kName, QJsonValue(kFreeLimit), "active", 0);
        // The Marzban entry goes through the relay; the remnawave entry is served through the
        // backend function, so it opens no relay connection.
        auto s = service({PanelFixture::marzban("Panel A", QStringLiteral("https://127.0.0.1:%1").arg(relay.port())),
                          PanelFixture::remnawave("Remna")},
                         f.config());
        s->warmUpPanels();
        // The client's hello and, once the panel answered it, its handshake's end.
        const auto handshaken = [&relay] {
            const QList<DelayRelay::Connection> c = relay.connections();
            return c.size() == 1 && c.first().tls && c.first().sends.size() == 2;
        };
        QTRY_VERIFY_WITH_TIMEOUT(handshaken(), 10000);
        // A second warm-up while the connection is open must not open another; the count below
        // stays at one.
        s->warmUpPanels();
        const MarzbanUser user = wait(s->syncUser(false));
        // The sync takes the warmed connection and sends only the read, the account being at the
        // free cap already.
        QCOMPARE(f.panel.requestLines(), QStringList{"GET /api/user/" + kName});
        // Two links: one from the Marzban panel, one from the remnawave call.
        QCOMPARE(user.links.size(), 2);
        QCOMPARE(relay.connections().size(), 1);
        QVERIFY(f.functions.callsOf("syncRemnawaveUser").size() == 1);
    }

    // Links in panel order, traffic summed, the status of the last panel read.
    void totalsOverPanels()
    {
        PanelPeer second;
        QString error;
        QVERIFY2(second.start(&error), qPrintable(error));
        second.acceptToken(QStringLiteral("panel-admin-token-2"));
        QTemporaryDir dir;
        AppConfig c = f.config();
        // Both Marzban panels must be trusted through the single panelCaFile of this
        // configuration.
        c.panelCaFile = caBundle(dir, {&f.panel, &second});

        // Panel A is active with 100 bytes used; Panel B is limited at the free cap and comes
        // last, so its status is the result's.
        f.panel.putUser(kName, QJsonValue(kFreeLimit), "active", 100);
        second.putUser(kName, QJsonValue(kFreeLimit), "limited", kFreeLimit);
        auto s = service({PanelFixture::marzban("Panel A", f.panel.baseUrl()), PanelFixture::remnawave("Remna"),
                          PanelFixture::marzban("Panel B", second.baseUrl())},
                         c);
        const MarzbanUser user = wait(s->syncUser(false));

        const QString a = f.panel.user(kName)->value("links").toArray().first().toString();
        const QString b = second.user(kName)->value("links").toArray().first().toString();
        // Links keep list order, the remnawave link between A's and B's.
        QCOMPARE(user.links, (QStringList{a, "vless://" + kName + "@127.0.0.1:443?type=tcp#remnawave", b}));
        // With A at 100 and B at kFreeLimit, the remaining 1048576 is what the remnawave call
        // reports.
        QCOMPARE(user.usedTraffic, 100 + 1048576 + kFreeLimit);
        QCOMPARE(user.status, QStringLiteral("limited"));
        const auto remna = f.functions.callsOf(QStringLiteral("syncRemnawaveUser"));
        QCOMPARE(remna.size(), 1);
        // serverIndex is the entry's position in the whole list, 1 here, and a free user's cap
        // goes as trafficLimitBytes.
        QCOMPARE(remna.first().data.toObject(),
                 (QJsonObject{{"serverIndex", 1}, {"username", kName}, {"trafficLimitBytes", kFreeLimit}}));
        const QStringList syncing = f.linesStartingWith("MarzbanService: Syncing server ");
        // Panels are synced, and logged, in list order.
        QCOMPARE(syncing, (QStringList{"MarzbanService: Syncing server Panel A (User: utestuser1)...",
                                       "MarzbanService: Syncing server Remna (User: utestuser1)...",
                                       "MarzbanService: Syncing server Panel B (User: utestuser1)..."}));
    }

    // Traffic counts from outside: a negative one counts as none, and the sum over the
    // panels stops at the largest count instead of wrapping round.
    void usedTrafficFromOutside_data()
    {
        constexpr qint64 max = std::numeric_limits<qint64>::max();
        QTest::addColumn<qint64>("marzban");
        QTest::addColumn<qint64>("remnawave");
        QTest::addColumn<qint64>("total");
        // A negative count adds nothing: 100 and -50 give 100, not 50.
        QTest::newRow("negative on one panel") << 100ll << -50ll << 100ll;
        // Even the least qint64, whose negation would not fit, counts as zero.
        QTest::newRow("the least count") << 5ll << std::numeric_limits<qint64>::min() << 5ll;
        // (max-10)+(max-10) would wrap to a negative value; the sum stops at max instead.
        QTest::newRow("sum beyond 64 bits") << max - 10 << max - 10 << max;
        // max-10 plus 10 is exactly max and must come out as max.
        QTest::newRow("sum just inside") << max - 10 << 10ll << max;
    }

    void usedTrafficFromOutside()
    {
        QFETCH(qint64, marzban);
        QFETCH(qint64, remnawave);
        QFETCH(qint64, total);
        f.panel.putUser(kName, kNull, "active", marzban);
        // The remnawave answer carries one link and the row's count.
        f.functions.scriptResult("syncRemnawaveUser", QJsonObject{{"links", QJsonArray{"vless://r"}}, {"used_traffic", remnawave}});
        auto s = service({PanelFixture::marzban("Panel A", f.panel.baseUrl()), PanelFixture::remnawave("Remna")},
                         f.config());
        // Premium, so the null limit on A needs no update and the total comes only from the two
        // counts.
        const MarzbanUser user = wait(s->syncUser(true));
        QCOMPARE(user.links.size(), 2);
        QCOMPARE(user.usedTraffic, total);
    }

    // Each link knows its panel: one with two inbounds gives two, one out of reach none.
    void linksKeepTheirPanel()
    {
        f.panel.setInbounds({"VLESS TCP REALITY", "VLESS GRPC"});
        auto a = PanelFixture::marzban("Panel A", f.panel.baseUrl());
        a.inbounds = QStringList{"VLESS TCP REALITY", "VLESS GRPC"};
        // Gone points at the fixture's closed port, so its connection is refused and it adds no
        // links.
        const auto unreachable = PanelFixture::marzban("Gone", QStringLiteral("https://127.0.0.1:%1").arg(f.closedPort));
        auto c = PanelFixture::marzban("Panel C", f.panel.baseUrl());
        // A and C are two entries for one panel that has two inbounds, so each gives two links and
        // the indexes read 0, 0, 2, 2 with 1 absent.
        auto s = service({a, unreachable, c}, f.config());
        const MarzbanUser user = wait(s->syncUser(false));
        f.panel.setInbounds({"VLESS TCP REALITY"});
        QCOMPARE(user.links.size(), 4);
        QCOMPARE(user.linkPanels, (QList<int>{0, 0, 2, 2}));
        QCOMPARE(s->lastUser()->linkPanels, user.linkPanels);
    }

    void remnawave_data()
    {
        QTest::addColumn<bool>("premium");
        QTest::addColumn<int>("httpStatus"); // of the function's answer
        QTest::addColumn<QJsonValue>("result");
        QTest::addColumn<qint64>("limitSent");
        QTest::addColumn<int>("links");
        QTest::addColumn<QString>("status");
        // Premium sends a trafficLimitBytes of 0; free sends kFreeLimit.
        QTest::newRow("premium sends 0") << true << 200 << kAbsent << 0ll << 1 << "active";
        QTest::newRow("free sends the limit") << false << 200 << kAbsent << kFreeLimit << 1 << "active";
        // The function's status is lowercased: LIMITED becomes limited.
        QTest::newRow("status in lower case") << false << 200
                                              << QJsonValue(QJsonObject{{"links", QJsonArray{"vless://r"}}, {"status", "LIMITED"}})
                                              << kFreeLimit << 1 << "limited";
        // A failed call adds no links and reads as active, replacing the Marzban panel's limited
        // because the remnawave entry comes after it.
        QTest::newRow("failed call reads as active") << false << 500 << kAbsent << kFreeLimit << 0 << "active";
    }

    void remnawave()
    {
        QFETCH(bool, premium);
        QFETCH(int, httpStatus);
        QFETCH(QJsonValue, result);
        QFETCH(qint64, limitSent);
        QFETCH(int, links);
        QFETCH(QString, status);
        const QString fn = QStringLiteral("syncRemnawaveUser");
        // A non-200 row scripts an error; an undefined result leaves the call unscripted, and it
        // still yields one link in those rows.
        if (httpStatus != 200)
            f.functions.scriptError(fn, httpStatus, "INTERNAL", "internal");
        else if (!result.isUndefined())
            f.functions.scriptResult(fn, result);
        // The last Marzban panel says "limited"; a Remnawave panel after it sets the status.
        f.panel.putUser(kName, QJsonValue(kFreeLimit), "limited", kFreeLimit);
        auto s = service({PanelFixture::marzban("Panel A", f.panel.baseUrl()), PanelFixture::remnawave("Remna")},
                         f.config());
        const MarzbanUser user = wait(s->syncUser(premium));
        // The first call's trafficLimitBytes is the limit sent for this user.
        QCOMPARE(f.functions.callsOf(fn).first().data.toObject().value("trafficLimitBytes").toInteger(), limitSent);
        QCOMPARE(user.links.size(), 1 + links);
        QCOMPARE(user.status, status);
        // One error line only when the call fails.
        QCOMPARE(f.linesStartingWith("MarzbanService: Remnawave sync error for utestuser1: ").size(),
                 httpStatus == 200 ? 0 : 1);
    }

    // Each panel failure is logged and that panel gives what it had; the run goes on.
    void panelFailures_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("line"); // start of the log line it writes
        QTest::addColumn<int>("links");
        QTest::addColumn<QString>("status");
        // Each row names a setup handled in panelFailures, the start of the log line it must
        // write, and the links and status the run still returns. An empty token skips the panel
        // without any request.
        QTest::newRow("no admin token") << "empty token" << "MarzbanService: Skipping Panel A - No admin token" << 0
                                        << "active";
        QTest::newRow("token function fails") << "token error"
                                              << "MarzbanService: Cloud function token error for Panel A: " << 0 << "active";
        QTest::newRow("panel unreachable") << "unreachable"
                                           << "MarzbanService: Panel A API error (null): Connection refused" << 0 << "active";
        QTest::newRow("panel error") << "server error" << "MarzbanService: Panel A API error (502): Bad response: status code 502"
                                     << 0 << "active";
        // A JSON array instead of an object is rejected with its type named.
        QTest::newRow("answer is a list") << "list" << "MarzbanService: Unexpected response data type for Panel A: List" << 0
                                          << "active";
        // A failed update keeps the link from the read, so one link remains.
        QTest::newRow("update fails, with the panel's reason")
            << "put 500" << "MarzbanService: Failed to update user utestuser1: Bad response: status code 500: Internal Server Error"
            << 1 << "active";
        // An update answer with a text used_traffic is dropped whole; the read's link still
        // counts.
        QTest::newRow("update answer is counted whole or not at all")
            << "put bad" << "MarzbanService: Failed to update user utestuser1: " << 1 << "active";
        // A non-text link makes the account unusable: no links, and the limited status is not
        // taken.
        QTest::newRow("links of the wrong kind") << "bad links" << "MarzbanService: Error with Panel A: " << 0 << "active";
        // A fractional used_traffic keeps the links but not the account's limited status.
        QTest::newRow("bad traffic keeps the links, not the status")
            << "bad traffic" << "MarzbanService: Error with Panel A: " << 1 << "active";
        // A creation naming an inbound the panel lacks gets 422, and the panel's message reaches
        // the log.
        QTest::newRow("creation refused, with the panel's reasons")
            << "bad inbound"
            << "MarzbanService: Failed to create user on Panel A: Bad response: status code 422: Inbound VLESS GONE doesn't exist"
            << 0 << "active";
        // The part that arrived is a valid account, links and all: still no answer.
        QTest::newRow("account cut short after a valid prefix")
            << "cut read" << "MarzbanService: Panel A API error (null): Connection error: the answer was cut short (status 200): "
            << 0 << "active";
        // A cut update answer counts as a failed update; the read's link stays.
        QTest::newRow("update answer cut short")
            << "cut put" << "MarzbanService: Failed to update user utestuser1: Connection error: the answer was cut short (status 200): "
            << 1 << "active";
        // Creation answers 409, but the reread finds no account, so the 404 is logged as an API
        // error.
        QTest::newRow("said to exist, then not found")
            << "409" << "MarzbanService: Panel A API error (404): Bad response: status code 404: User not found" << 0 << "active";
    }

    void panelFailures()
    {
        QFETCH(QString, setup);
        QFETCH(QString, line);
        QFETCH(int, links);
        QFETCH(QString, status);
        const QString path = "/api/user/" + kName;
        // Serialises an object or an array to the bytes a scripted answer sends.
        const auto body = [](const QJsonValue &v) {
            return v.isObject() ? QJsonDocument(v.toObject()).toJson() : QJsonDocument(v.toArray()).toJson();
        };
        QString url = f.panel.baseUrl();
        // A null limit on a free account makes every row that gets past the read send an update.
        f.panel.putUser(kName, kNull, "active", 0); // free: needs an update
        if (setup == "empty token")
            f.functions.scriptResult("getMarzbanToken", QJsonObject{{"token", ""}});
        else if (setup == "token error")
            f.functions.scriptError("getMarzbanToken", 500, "INTERNAL", "internal");
        else if (setup == "unreachable")
            url = QStringLiteral("https://127.0.0.1:%1").arg(f.closedPort);
        else if (setup == "server error")
            f.panel.script("GET", path, {502, "<html>Bad Gateway</html>", "text/html"});
        else if (setup == "list")
            f.panel.script("GET", path, {200, "[1,2]"});
        else if (setup == "put 500")
            f.panel.script("PUT", path, {500, R"({"detail":"Internal Server Error"})"});
        else if (setup == "put bad")
            f.panel.script("PUT", path, {200, body(QJsonObject{{"links", QJsonArray{"vless://x"}}, {"used_traffic", "many"}})});
        else if (setup == "bad links")
            f.panel.script("GET", path, {200, body(QJsonObject{{"links", QJsonArray{1}}, {"data_limit", kFreeLimit}, {"status", "limited"}})});
        else if (setup == "bad traffic")
            f.panel.script("GET", path,
                           {200, body(QJsonObject{{"links", QJsonArray{"vless://a"}}, {"used_traffic", 1.5},
                                                  {"data_limit", kFreeLimit}, {"status", "limited"}})});
        else if (setup.startsWith("cut")) {
            // A complete, valid account followed by 1000 spaces; cutting at the account's size
            // ends the answer right after the JSON, so the received part parses yet must not be
            // used.
            const QByteArray account = body(QJsonObject{{"username", kName}, {"links", QJsonArray{"vless://cut@h:443"}},
                                                        {"used_traffic", 0}, {"data_limit", kFreeLimit}, {"status", "active"}});
            PanelPeer::Answer cut{200, account + QByteArray(1000, ' ')};
            cut.cutAfter = account.size();
            // The row's name picks whether the read or the update is cut.
            f.panel.script(setup == "cut read" ? "GET" : "PUT", path, cut, -1);
        } else if (setup == "409") {
            // No account, and the creation gets 409 as if another device made it, yet the reread
            // still finds nothing.
            f.panel.clearUsers();
            f.panel.script("POST", "/api/user", {409, R"({"detail":"User already exists"})"});
        }
        auto panel = PanelFixture::marzban("Panel A", url);
        // An inbound the panel lacks and no account, so the run tries a creation that the panel
        // refuses.
        if (setup == "bad inbound") {
            f.panel.clearUsers();
            panel.inbounds = QStringList{"VLESS GONE"};
        }
        auto s = service({panel}, f.config());
        const MarzbanUser user = wait(s->syncUser(false));
        // On failure the whole log is printed to show which line was written instead.
        QVERIFY2(!f.linesStartingWith(line).isEmpty(), qPrintable(Log::lines().join('\n')));
        QCOMPARE(user.links.size(), links);
        QCOMPARE(user.status, status);
        // Token failures stop before the panel, so not even the read is sent.
        if (setup.contains("token"))
            QVERIFY(f.panel.requests().isEmpty());
    }

    // Certificates are always checked; the panel's CA comes from the configuration, a pin
    // is checked before the admin token is sent, and no proxy is used. A CA that did not
    // issue the panel's certificate, an expired certificate or one for another host is
    // refused before the token is sent.
    void trust_data()
    {
        // Columns: the global CA file, an optional per-host trust entry with its own CA and pin,
        // the certificate the panel presents, and whether the panel must be reached.
        QTest::addColumn<QString>("caForAll"); // "panel": the panel's CA, "other": another CA
        QTest::addColumn<QString>("trustHost");
        QTest::addColumn<bool>("trustCa");
        QTest::addColumn<QString>("pin"); // "right": the server key's pin
        QTest::addColumn<PanelPeer::Certificate>("presented");
        QTest::addColumn<bool>("reached");
        const auto valid = PanelPeer::Certificate::Valid;
        // Without a configured CA the panel is not reached, although its certificate is valid.
        QTest::newRow("no CA configured") << "" << "" << false << "" << valid << false;
        QTest::newRow("right CA") << "panel" << "" << false << "" << valid << true;
        QTest::newRow("wrong CA") << "other" << "" << false << "" << valid << false;
        QTest::newRow("expired certificate") << "panel" << "" << false << "" << PanelPeer::Certificate::Expired << false;
        QTest::newRow("foreign certificate") << "panel" << "" << false << "" << PanelPeer::Certificate::Foreign << false;
        QTest::newRow("CA for this host") << "" << "127.0.0.1" << true << "" << valid << true;
        QTest::newRow("CA for another host") << "" << "localhost" << true << "" << valid << false;
        // With the right CA, the right key pin passes; a pin that is not the server key's fails.
        QTest::newRow("right pin") << "panel" << "127.0.0.1" << false << "right" << valid << true;
        QTest::newRow("wrong pin") << "panel" << "127.0.0.1" << false << "n4bQgYhMfWWaL+qgxVrQFaO/TxsrC4Is0V1sFbDwCgg=" << valid << false;
    }

    void trust()
    {
        QFETCH(QString, caForAll);
        QFETCH(QString, trustHost);
        QFETCH(bool, trustCa);
        QFETCH(QString, pin);
        QFETCH(PanelPeer::Certificate, presented);
        QFETCH(bool, reached);
        // The fixture's panel presents a valid certificate; the others come from a panel of their own.
        std::unique_ptr<PanelPeer> own;
        // Expired and foreign certificates need a separate peer started with that certificate; it
        // must accept the index-0 token as the fixture's panel does.
        if (presented != PanelPeer::Certificate::Valid) {
            own = std::make_unique<PanelPeer>();
            QString error;
            QVERIFY2(own->start(&error, presented), qPrintable(error));
            own->acceptToken(QStringLiteral("panel-admin-token-0"));
        }
        PanelPeer &panel = own ? *own : f.panel;
        AppConfig c = f.config();
        c.panelCaFile = caForAll == QLatin1String("panel") ? panel.caFile()
                        : caForAll == QLatin1String("other") ? panel.otherCaFile() : QString();
        // A row with a host adds a trust entry; the pin column's right is replaced by the peer's
        // key pin, any other text is used as it stands.
        if (!trustHost.isEmpty())
            c.panelTrust.push_back({trustHost, trustCa ? panel.caFile() : QString(),
                                    pin == QLatin1String("right") ? panel.serverKeyPin() : pin});
        panel.putUser(kName, QJsonValue(kFreeLimit), "active", 0);
        // Even a system-wide proxy that goes nowhere must not matter.
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", f.closedPort));
        auto s = service({PanelFixture::marzban("Panel A", panel.baseUrl())}, c);
        const MarzbanUser first = wait(s->syncUser(false));
        const MarzbanUser second = wait(s->syncUser(false)); // a kept connection must not skip the checks
        // The proxy is reset before any assertion can return early, so no later test runs with it.
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        QCOMPARE(first.links.size(), reached ? 1 : 0);
        QCOMPARE(second.links.size(), reached ? 1 : 0);
        // Each reached run sends one GET and no PUT, the account being at the free cap.
        QCOMPARE(panel.requests().size(), reached ? 2 : 0);
        if (!reached)
            QCOMPARE(f.linesStartingWith("MarzbanService: Panel A API error (null): ").size(), 2);
        if (!reached && !pin.isEmpty())
            QCOMPARE(f.linesStartingWith("MarzbanService: Certificate pin mismatch for 127.0.0.1").size(), 2);
    }

    // Overlapping runs (start-up, auto-connect, the timer, a payment) go one after another:
    // the account is created once, and the later "premium" run is the one that lands.
    void overlappingRunsTakeTurns()
    {
        auto s = onePanel();
        // Both runs start before either is waited on; the second must queue behind the first.
        auto freeRun = s->syncUser(false);
        auto paidRun = s->syncUser(true);
        const MarzbanUser free = wait(std::move(freeRun));
        const MarzbanUser paid = wait(std::move(paidRun));
        const QString get = "GET /api/user/" + kName;
        // The free run reads, finds nothing and creates; only then does the premium run read the
        // new account and reset and lift it, so the account ends with a null limit.
        QCOMPARE(f.panel.requestLines(), (QStringList{get, "POST /api/user", get, "POST /api/user/" + kName + "/reset",
                                                      "PUT /api/user/" + kName}));
        QCOMPARE(f.panel.user(kName)->value("data_limit"), kNull);
        // Both results hold the same links, the premium run working on the account the free run
        // created.
        QCOMPARE(free.links, paid.links);
        QVERIFY(s->lastUser());
        QVERIFY(f.linesStartingWith("MarzbanService: Failed to create user").isEmpty());
    }

    // Two devices of one user create the account at once: the one that comes second
    // gets 409 and goes on with the account the other made.
    void createdByAnotherDevice()
    {
        // The account exists, but the first read is scripted to say 404, as if another device
        // created it just after.
        f.panel.putUser(kName, QJsonValue(kFreeLimit), "active", 0);
        f.panel.script("GET", "/api/user/" + kName, {404, R"({"detail":"User not found"})"});
        auto s = onePanel();
        const MarzbanUser user = wait(s->syncUser(false));
        const QString get = "GET /api/user/" + kName;
        // After the 409 the service reads again and uses that account; the 404 script answers only
        // the first read.
        QCOMPARE(f.panel.requestLines(), (QStringList{get, "POST /api/user", get}));
        QCOMPARE(user.links.size(), 1);
        QCOMPARE(user.links.first(), f.panel.user(kName)->value("links").toArray().first().toString());
        QCOMPARE(f.linesStartingWith("MarzbanService: Failed to create user on Panel A: Bad response: status code 409: "
                                     "User already exists").size(), 1);
    }

    // The panel ends an active account whose expiry has passed; a premium account must
    // not keep one, or every run repeats a reset and an update that do not last.
    void premiumAndThePanelsExpiry_data()
    {
        QTest::addColumn<qint64>("expireIn"); // seconds from now
        QTest::addColumn<QString>("status");
        QTest::addColumn<QJsonValue>("put");
        QTest::addColumn<bool>("cleared");
        const qint64 day = 24 * 3600;
        // A past expiry is cleared with expire 0 in the PUT, which the panel stores as null; a
        // future one is left, the body carrying no expire.
        QTest::newRow("past expiry is cleared") << -day << "expired"
                                                << QJsonValue(QJsonObject{{"data_limit", 0}, {"expire", 0}, {"status", "active"}})
                                                << true;
        QTest::newRow("future expiry is kept") << day << "limited" << updateBody(0) << false;
    }

    void premiumAndThePanelsExpiry()
    {
        QFETCH(qint64, expireIn);
        QFETCH(QString, status);
        QFETCH(QJsonValue, put);
        QFETCH(bool, cleared);
        const qint64 expire = QDateTime::currentSecsSinceEpoch() + expireIn;
        // The account starts at the free cap fully used, so a premium run must lift it.
        f.panel.putUser(kName, QJsonValue(kFreeLimit), status, kFreeLimit);
        f.panel.setExpire(kName, expire);
        auto s = onePanel();
        const MarzbanUser user = wait(s->syncUser(true));
        QCOMPARE(user.status, QStringLiteral("active"));
        QList<QJsonValue> puts;
        for (const auto &r : f.panel.requests()) {
            if (r.method == "PUT")
                puts << r.json();
        }
        QCOMPARE(puts, QList<QJsonValue>{put});
        const QJsonObject account = *f.panel.user(kName);
        QCOMPARE(account.value("status").toString(), QStringLiteral("active"));
        // The stored expiry is null after clearing and the original timestamp otherwise.
        QCOMPARE(account.value("expire"), cleared ? QJsonValue(QJsonValue::Null) : QJsonValue(expire));
        // The account stays served: the next run only reads it.
        f.panel.clearRequests();
        wait(s->syncUser(true));
        QCOMPARE(f.panel.requestLines(), QStringList{"GET /api/user/" + kName});
    }

    // A run that is still going when the user changes was the previous user's: its
    // result is dropped, and the change waits for it.
    void runOverlappingAUserChange()
    {
        // With no fallback name and a session id, the name comes from the id.
        f.store->values.remove("mz_username");
        f.storeSession({{"localId", "aliceUid0001"}});
        auto s = onePanel();
        // A first run and a saved link give the previous user a result and a cached link that the
        // change must drop.
        wait(s->syncUser(true));
        wait(s->saveLink("vless://alice@127.0.0.1:443"));

        auto run = s->syncUser(true); // waits for the panel now
        f.storeSession({{"localId", "bobUid000002"}});
        auto change = s->onUserChanged(QStringLiteral("bobUid000002"));
        // While the old run is pending the change has not cleared the link yet, because it waits
        // for the run.
        QCOMPARE(wait(s->cachedLink()), std::optional<QString>("vless://alice@127.0.0.1:443")); // not yet
        QVERIFY_THROWS_EXCEPTION(AppException, wait(std::move(run)));
        wait(std::move(change));
        QVERIFY(!s->lastUser());
        QCOMPARE(wait(s->cachedLink()), std::nullopt);
        QCOMPARE(f.linesStartingWith("MarzbanService: The user changed during the synchronisation").size(), 1);

        f.panel.clearRequests();
        const MarzbanUser bob = wait(s->syncUser(true));
        // The next run uses the new user's derived name.
        QCOMPARE(f.panel.requestLines().first(), QStringLiteral("GET /api/user/ubobuid000002"));
        QCOMPARE(s->lastUser()->links, bob.links);
    }

    void username_data()
    {
        QTest::addColumn<QString>("uid");
        QTest::addColumn<QString>("name");
        // The id is lowercased, cut to 12 characters and prefixed with u: AbCdEfGhIjKl becomes
        // uabcdefghijkl.
        QTest::newRow("28 letters and digits") << "AbCdEfGhIjKlMnOpQrStUvWxYz12" << "uabcdefghijkl";
        QTest::newRow("exactly 12") << "ABCDEF123456" << "uabcdef123456";
        // Dashes and underscores are removed before the cut, so ab-cd_ef-gh_ij-kl_mn keeps
        // abcdefghijkl, 12 characters.
        QTest::newRow("dashes and underscores go before the cut") << "ab-cd_ef-gh_ij-kl_mn" << "uabcdefghijkl";
    }

    void username()
    {
        QFETCH(QString, uid);
        QFETCH(QString, name);
        // A stored session's id takes precedence over the mz_username seeded by init().
        f.storeSession({{"localId", uid}});
        auto s = onePanel();
        wait(s->syncUser(true));
        QCOMPARE(f.panel.requestLines().first(), "GET /api/user/" + name);
        QCOMPARE(f.store->values.value("mz_username"), kName); // the fallback is left alone
    }

    void fallbackUsername()
    {
        // With no session and no stored name the service makes one, u and eight hex digits, and
        // stores it.
        f.store->values.remove("mz_username");
        auto s = onePanel();
        wait(s->syncUser(true));
        const QString stored = f.store->values.value("mz_username");
        QVERIFY2(QRegularExpression("^u[0-9a-f]{8}$").match(stored).hasMatch(), qPrintable(stored));
        QCOMPARE(f.panel.requestLines().first(), "GET /api/user/" + stored);
        // After a restart the same name is used.
        s.reset();
        f.panel.clearRequests();
        auto again = onePanel();
        wait(again->syncUser(true));
        QCOMPARE(f.panel.requestLines().first(), "GET /api/user/" + stored);
    }

    // Name, lastUser and the chosen link belong to one user: a different user (or none)
    // must never sync with the previous user's account name or find its stored link.
    void userChange()
    {
        f.store->values.remove("mz_username");
        f.storeSession({{"localId", "aliceUid0001"}});
        auto s = onePanel();
        wait(s->syncUser(true));
        wait(s->saveLink("vless://alice@127.0.0.1:443"));
        QVERIFY(s->lastUser());

        // The account service reports the same user again (e.g. at start-up): nothing is lost.
        wait(s->onUserChanged(QStringLiteral("aliceUid0001")));
        QCOMPARE(wait(s->cachedLink()), std::optional<QString>("vless://alice@127.0.0.1:443"));

        // Another user signs in.
        QSignalSpy changed(s.get(), &MarzbanService::changed);
        // A different id clears lastUser and the cached link and emits changed exactly once.
        wait(s->onUserChanged(QStringLiteral("bobUid000002")));
        QVERIFY(!s->lastUser());
        QCOMPARE(wait(s->cachedLink()), std::nullopt);
        QCOMPARE(changed.count(), 1);
        f.storeSession({{"localId", "bobUid000002"}});
        f.panel.clearRequests();
        wait(s->syncUser(true));
        QCOMPARE(f.panel.requestLines().first(), QStringLiteral("GET /api/user/ubobuid000002"));

        // Sign-out: the guest gets the fallback name, not Bob's account.
        wait(s->saveLink("vless://bob@127.0.0.1:443"));
        // A null id means sign-out; the session is then removed from the store so the next run has
        // no id.
        wait(s->onUserChanged(std::nullopt));
        f.store->values.remove("mz_manual_session");
        QCOMPARE(wait(s->cachedLink()), std::nullopt);
        f.panel.clearRequests();
        wait(s->syncUser(true));
        const QString guest = f.store->values.value("mz_username");
        QCOMPARE(f.panel.requestLines().first(), "GET /api/user/" + guest);

        // Even unreported, a new user id is noticed by the next run.
        wait(s->saveLink("vless://guest@127.0.0.1:443"));
        // The session changes without onUserChanged; the run must still notice the new id and drop
        // the guest's link.
        f.storeSession({{"localId", "carolUid0003"}});
        f.panel.clearRequests();
        wait(s->syncUser(true));
        QCOMPARE(f.panel.requestLines().first(), QStringLiteral("GET /api/user/ucaroluid0003"));
        QCOMPARE(wait(s->cachedLink()), std::nullopt);
    }

    // A link of more than a few KiB never reaches the settings file; the one stored stays.
    void linkLength_data()
    {
        QTest::addColumn<int>("length");
        QTest::addColumn<bool>("stored");
        // Exactly kMaxStoredLinkLength characters is stored; one more is refused.
        QTest::newRow("at the bound") << int(MarzbanService::kMaxStoredLinkLength) << true;
        QTest::newRow("one beyond") << int(MarzbanService::kMaxStoredLinkLength) + 1 << false;
        QTest::newRow("ten megabytes") << 10 * 1024 * 1024 << false;
    }

    void linkLength()
    {
        QFETCH(int, length);
        QFETCH(bool, stored);
        const QString head = QStringLiteral("vless://secret-uuid-4f1c@127.0.0.1:443?type=tcp#");
        // The head is padded with x up to the row's length, so the link's size is exact.
        const QString link = head + QString(length - head.size(), QLatin1Char('x'));
        // A link stored before the call must survive a refused one.
        f.store->values.insert("mz_vless_link", "vless://before@127.0.0.1:443");
        auto s = onePanel();
        wait(s->saveLink(link));
        QCOMPARE(f.store->values.value("mz_vless_link"), stored ? link : QStringLiteral("vless://before@127.0.0.1:443"));
        const QStringList lines = f.linesStartingWith("MarzbanService: Connection link of ");
        QCOMPARE(lines.size(), stored ? 0 : 1);
        if (!stored) {
            // Only the refused length is logged, with 8192 named as the limit, never the link
            // itself.
            QCOMPARE(lines.first(), QStringLiteral("MarzbanService: Connection link of %1 characters not stored (the limit is 8192)")
                                        .arg(length));
        }
    }

    void linkIndex_data()
    {
        QTest::addColumn<QString>("stored"); // empty: nothing stored
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("storedAfter");
        QTest::addColumn<bool>("logged");
        // A whole number is used as it is; nothing stored gives 0 and stores nothing.
        QTest::newRow("a number") << "3" << 3 << "3" << false;
        QTest::newRow("nothing stored") << "" << 0 << "" << false;
        // Text that is not a whole number, 1.5 included, gives 0, is logged, and is overwritten
        // with 0.
        QTest::newRow("not a number") << "abc" << 0 << "0" << true;
        QTest::newRow("a fraction") << "1.5" << 0 << "0" << true;
    }

    void linkIndex()
    {
        QFETCH(QString, stored);
        QFETCH(int, index);
        QFETCH(QString, storedAfter);
        QFETCH(bool, logged);
        if (!stored.isEmpty())
            f.store->values.insert("mz_server_ip_index", stored);
        auto s = onePanel();
        wait(s->syncUser(true)); // never fails because of the stored index
        QCOMPARE(s->currentLinkIndex(), index);
        QCOMPARE(f.store->values.value("mz_server_ip_index"), storedAfter);
        QCOMPARE(f.linesStartingWith("MarzbanService: Stored link index is not a number, using 0").size() > 0, logged);

        QSignalSpy changed(s.get(), &MarzbanService::changed);
        // setLinkIndex stores the index as text and emits changed once.
        wait(s->setLinkIndex(2));
        QCOMPARE(s->currentLinkIndex(), 2);
        QCOMPARE(f.store->values.value("mz_server_ip_index"), QStringLiteral("2"));
        QCOMPARE(changed.count(), 1);
    }

    void unreadableStoreFailsTheRun()
    {
        auto s = onePanel();
        // A store whose reads fail makes the run throw AppException.
        f.store->failReads = true;
        QVERIFY_THROWS_EXCEPTION(AppException, wait(s->syncUser(false)));
        f.store->failReads = false;
        // A stored session that is no JSON object fails it too.
        f.store->values.insert("mz_manual_session", "[1]");
        QVERIFY_THROWS_EXCEPTION(AppException, wait(s->syncUser(false)));
        // Neither failure reaches the panel: both are raised before the first request.
        QVERIFY(f.panel.requests().isEmpty());
    }

    void adminTokens()
    {
        f.panel.putUser(kName, QJsonValue(kFreeLimit), "active", 0);
        auto s = onePanel();
        wait(s->syncUser(false));
        wait(s->syncUser(false));
        // Two runs, one token fetch: the first run caches the token and stores it under
        // mz_token_0.
        QCOMPARE(f.functions.callsOf("getMarzbanToken").size(), 1); // cached, then stored
        QCOMPARE(f.store->values.value("mz_token_0"), QStringLiteral("panel-admin-token-0"));
        QVERIFY(f.linesStartingWith("MarzbanService: Requesting token for server 0...").size() == 1);

        // A new panel list clears the cache, even when unchanged: the stored token is read again.
        const QString other = f.panel.issueToken();
        f.store->values.insert("mz_token_0", other);
        // updateServers with the same list still drops the cache, so the run reads mz_token_0
        // again and sends the token put there.
        s->updateServers(s->servers());
        f.panel.clearRequests();
        wait(s->syncUser(false));
        QCOMPARE(f.panel.requests().first().authorization, ("Bearer " + other).toUtf8());
        QCOMPARE(f.functions.callsOf("getMarzbanToken").size(), 1);

        // Dropping the tokens deletes every stored one; the next run asks the backend.
        f.store->values.insert("mz_token_1", "kept-beyond-the-list");
        // invalidateToken removes the stored token of each listed panel index, here only 0;
        // mz_token_1 has no entry in the one-panel list and stays.
        wait(s->invalidateToken());
        QVERIFY(!f.store->values.contains("mz_token_0"));
        QVERIFY(f.store->values.contains("mz_token_1")); // only indexes of the list
        // With nothing stored or cached, the next run calls the token function again.
        wait(s->syncUser(false));
        QCOMPARE(f.functions.callsOf("getMarzbanToken").size(), 2);

        // With no panels only the cache goes.
        s->updateServers({});
        wait(s->invalidateToken());
        QVERIFY(f.store->values.contains("mz_token_0"));
        // The token written into the store is never logged.
        for (const QString &line : Log::lines())
            QVERIFY2(!line.contains(other), qPrintable(line));
    }

    void serverLoads_data()
    {
        QTest::addColumn<int>("httpStatus");
        QTest::addColumn<QJsonValue>("result");
        QTest::addColumn<int>("load"); // after a first fetch gave 7
        // Rows give the second fetch's answer after a first fetch of 7: whole numbers and decimal
        // text are taken; a fraction or a missing load keeps 7.
        QTest::newRow("a number") << 200 << QJsonValue(QJsonObject{{"load", 42}}) << 42;
        QTest::newRow("a decimal text") << 200 << QJsonValue(QJsonObject{{"load", "37"}}) << 37;
        QTest::newRow("a fraction keeps the last") << 200 << QJsonValue(QJsonObject{{"load", 12.5}}) << 7;
        QTest::newRow("missing keeps the last") << 200 << QJsonValue(QJsonObject{}) << 7;
        // A failed call, a negative load or one beyond an int gives -1, the unknown value.
        QTest::newRow("failed call") << 500 << kAbsent << -1;
        QTest::newRow("negative is unknown") << 200 << QJsonValue(QJsonObject{{"load", -5}}) << -1;
        QTest::newRow("beyond an int is unknown") << 200 << QJsonValue(QJsonObject{{"load", qint64(5000000000)}}) << -1;
        QTest::newRow("beyond an int, as text, is unknown") << 200 << QJsonValue(QJsonObject{{"load", "5000000042"}}) << -1;
    }

    void serverLoads()
    {
        QFETCH(int, httpStatus);
        QFETCH(QJsonValue, result);
        QFETCH(int, load);
        auto s = onePanel();
        // -1 before any fetch.
        QCOMPARE(s->getServerLoad(0), -1); // never fetched
        f.functions.scriptResult("getMarzbanServerLoad", QJsonObject{{"load", 7}}, 1);
        wait(s->fetchServerLoads());
        QCOMPARE(s->getServerLoad(0), 7);
        if (httpStatus == 200)
            f.functions.scriptResult("getMarzbanServerLoad", result, 1);
        else
            f.functions.scriptError("getMarzbanServerLoad", httpStatus, "INTERNAL", "internal", 1);
        QSignalSpy changed(s.get(), &MarzbanService::changed);
        wait(s->fetchServerLoads());
        QCOMPARE(s->getServerLoad(0), load);
        // changed fires once per fetch, even when the load is kept.
        QCOMPARE(changed.count(), 1);
        // Index 1 is past the one-panel list and reads -1.
        QCOMPARE(s->getServerLoad(1), -1);
        // Each call carries only the panel's serverIndex.
        QCOMPARE(f.functions.callsOf("getMarzbanServerLoad").last().data.toObject(), (QJsonObject{{"serverIndex", 0}}));
    }

    // When the premium state cannot be read at all, a paying user must not be downgraded:
    // the accounts are read and the links collected, but no limit goes down.
    void premiumUnknown_data()
    {
        QTest::addColumn<QJsonValue>("limit"); // undefined: no account
        QTest::addColumn<QStringList>("requests");
        QTest::addColumn<QJsonValue>("limitAfter");
        const QString get = "GET /api/user/" + kName;
        // A limit never goes down while premium is unknown: no limit and a larger one stay, a
        // smaller one is raised to kFreeLimit, and a missing account is made with it.
        QTest::newRow("no limit stays") << kNull << QStringList{get} << kNull;
        QTest::newRow("a larger limit stays") << QJsonValue(20 * kGiB) << QStringList{get} << QJsonValue(20 * kGiB);
        QTest::newRow("a smaller limit is raised") << QJsonValue(5 * kGiB) << QStringList{get, "PUT /api/user/" + kName}
                                                   << QJsonValue(kFreeLimit);
        QTest::newRow("a missing account is made") << kAbsent << QStringList{get, "POST /api/user"} << QJsonValue(kFreeLimit);
    }

    void premiumUnknown()
    {
        QFETCH(QJsonValue, limit);
        QFETCH(QStringList, requests);
        QFETCH(QJsonValue, limitAfter);
        // A signed-in user, but the document database cannot be reached.
        f.storeSession({{"localId", "payingUser01"}, {"idToken", "id-token-of-the-paying-user-5d2e"}});
        const QString name = QStringLiteral("upayinguser01");
        if (!limit.isUndefined())
            f.panel.putUser(name, limit, "active", 0);
        auto s = service({PanelFixture::marzban("Panel A", f.panel.baseUrl()), PanelFixture::remnawave("Remna")},
                         f.config());
        const MarzbanUser user = wait(s->syncUser(false));
        QStringList expected;
        // The table's request lines use kName; it is replaced here by this user's derived name.
        for (const QString &r : requests)
            expected << QString(r).replace(kName, name);
        QCOMPARE(f.panel.requestLines(), expected);
        QCOMPARE(f.panel.user(name)->value("data_limit"), limitAfter);
        QCOMPARE(user.links.size(), 1);
        // The backend would set the limit sent: no Remnawave call.
        QVERIFY(f.functions.callsOf("syncRemnawaveUser").isEmpty());
        QVERIFY(!f.linesStartingWith("MarzbanService: REST premium check error: ").isEmpty());
        QVERIFY(!f.linesStartingWith("MarzbanService: Premium state unknown").isEmpty());
    }
};

// Runs every private slot in declaration order, each data row as its own case; the moc include
// supplies the Q_OBJECT code.
QTEST_MAIN(TestMarzbanService)
#include "test_marzban_service.moc"

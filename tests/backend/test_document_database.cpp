/*
 * Tests the Firestore value helpers, FirestoreRest and DocumentDatabase against a Firestore
 * emulator loaded with the project's rules, plus an auth emulator. Two accounts, alice and bob,
 * are created once in initTestCase and reused. init() empties the database and resets the relay,
 * so each test reads only what it wrote. FirestoreRest calls take an HttpClient and an explicit ID
 * token and throw HttpFailure. DocumentDatabase takes tokens from an AccountsClient and reports
 * failures as DatabaseFailure codes. config(true) routes database traffic through a FaultRelay for
 * scripted answers and request counts.
 */
#include "backend/accounts_client.h"
#include "backend/document_database.h"
#include "backend/firestore_rest.h"
#include "backend/firestore_values.h"
#include "core/log.h"
#include "peers/emulators.h"
#include "peers/fault_relay.h"
#include "platform/memory_settings_store.h"
#include "support/wait.h"

#include <QJsonArray>
#include <QTest>
#include <QTimeZone>

using namespace kivo;
using namespace kivo::test;
using namespace std::chrono_literals;

namespace {

// Takes only Task<>, so get calls are wrapped with discard first.
std::optional<HttpFailure> httpFailureOf(QCoro::Task<> task)
{
    try {
        wait(std::move(task));
    } catch (const HttpFailure &f) {
        return f;
    }
    return std::nullopt;
}

template <typename T>
std::optional<DatabaseFailure> databaseFailureOf(QCoro::Task<T> task)
{
    try {
        wait(std::move(task));
    } catch (const DatabaseFailure &f) {
        return f;
    }
    return std::nullopt;
}

// Turns a get's Task<optional<Document>> into a Task<> that httpFailureOf accepts, dropping the
// result.
QCoro::Task<> discard(QCoro::Task<std::optional<fs::Document>> task)
{
    co_await std::move(task);
}

// QDateTime keeps only milliseconds, so sub-millisecond digits are added after conversion.
// Example: ".123Z" with 456 becomes .123456.
fs::Instant instant(const QString &isoUtc, int extraMicros = 0)
{
    return fs::toInstant(QDateTime::fromString(isoUtc, Qt::ISODateWithMs)) + std::chrono::microseconds(extraMicros);
}

} // namespace

class TestDocumentDatabase : public QObject {
    Q_OBJECT
    AuthEmulator m_auth;
    FirestoreEmulator m_db;
    FaultRelay m_relay;
    MemorySettingsStore m_aliceStore, m_bobStore;
    // Created in initTestCase, once the emulators are running.
    std::unique_ptr<AccountsClient> m_alice, m_bob;
    // Alice's ID token, fetched in initTestCase; refusedTokenIsRefreshedOnce fetches it again
    // because its refreshes can replace it.
    QString m_aliceToken;

    AppConfig config(bool throughRelay = false) const
    {
        // Auth traffic always goes straight to the emulator; only the database origin switches to
        // the relay.
        return emulatorConfig(m_auth.origin(), throughRelay ? m_relay.origin() : m_db.origin());
    }
    // Both helpers assume the user created in initTestCase is still signed in.
    QString alice() const { return m_alice->currentUser()->uid; }
    QString bob() const { return m_bob->currentUser()->uid; }

private Q_SLOTS:
    void initTestCase()
    {
        Log::setConsoleEnabled(false);
        QString error;
        QVERIFY2(m_db.start(peersDir() + QStringLiteral("/firestore.rules"), &error), qPrintable(error));
        QVERIFY2(m_auth.start(&error), qPrintable(error));
        QVERIFY(m_relay.start(m_db.port()));
        m_alice = std::make_unique<AccountsClient>(config(), &m_aliceStore);
        m_bob = std::make_unique<AccountsClient>(config(), &m_bobStore);
        wait(m_alice->createUserWithEmailAndPassword(QStringLiteral("alice@example.com"), QStringLiteral("alice-pass-1")));
        wait(m_bob->createUserWithEmailAndPassword(QStringLiteral("bob@example.com"), QStringLiteral("bob-pass-1")));
        m_aliceToken = wait(m_alice->getIdToken(false));
    }

    void init()
    {
        m_db.clear();
        m_relay.clearFaults();
        m_relay.clearRequests();
    }

    void timestampText_data()
    {
        QTest::addColumn<qint64>("micros"); // since 1970, UTC
        QTest::addColumn<QString>("text");
        // base is 10:20:30.123 UTC in microseconds. Adding 456 gives .123456. Subtracting 123000
        // gives the whole second, still printed as .000. Then adding 7 gives .000007. So the
        // milliseconds always print with three digits, and six digits appear only when the
        // microsecond part is non-zero.
        const qint64 base = fs::toInstant(QDateTime(QDate(2026, 3, 5), QTime(10, 20, 30, 123), QTimeZone::utc()))
                                .time_since_epoch()
                                .count();
        QTest::newRow("milliseconds only") << base << "2026-03-05T10:20:30.123Z";
        QTest::newRow("with microseconds") << base + 456 << "2026-03-05T10:20:30.123456Z";
        QTest::newRow("whole second") << base - 123000 << "2026-03-05T10:20:30.000Z";
        QTest::newRow("microseconds only") << base - 123000 + 7 << "2026-03-05T10:20:30.000007Z";
    }

    void timestampText()
    {
        QFETCH(qint64, micros);
        QFETCH(QString, text);
        QCOMPARE(fs::timestampText(fs::Instant(std::chrono::microseconds(micros))), text);
        QCOMPARE(fs::timestampValue(fs::Instant(std::chrono::microseconds(micros))),
                 (QJsonObject{{"timestampValue", text}}));
    }

    void localTimesAreWrittenInUtc()
    {
        // 13:20:30.123 at UTC+3 is 10:20:30.123 UTC.
        const QDateTime local(QDate(2026, 3, 5), QTime(13, 20, 30, 123), QTimeZone(3 * 3600));
        QCOMPARE(fs::timestampText(local), QStringLiteral("2026-03-05T10:20:30.123Z"));
    }

    void readers_data()
    {
        QTest::addColumn<QJsonObject>("typed");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QVariant>("expected"); // invalid: absent
        QTest::newRow("string") << fs::stringValue("x") << "string" << QVariant(QStringLiteral("x"));
        QTest::newRow("integer") << fs::integerValue(42) << "integer" << QVariant(qint64(42));
        // The integer reader returns 0 for a malformed integerValue and for a string-typed value.
        // The boolean and string readers return absent on a type mismatch.
        QTest::newRow("integer abc") << QJsonObject{{"integerValue", "abc"}} << "integer" << QVariant(qint64(0));
        QTest::newRow("integer given as a string value") << fs::stringValue("7") << "integer" << QVariant(qint64(0));
        QTest::newRow("boolean") << fs::booleanValue(true) << "boolean" << QVariant(true);
        QTest::newRow("boolean given as a string") << fs::stringValue("true") << "boolean" << QVariant();
        QTest::newRow("string given as an integer") << fs::integerValue(1) << "string" << QVariant();
        // The timestamp reader returns a QDateTime, so .123456 comes back as .123.
        QTest::newRow("timestamp with microseconds")
            << QJsonObject{{"timestampValue", "2026-03-05T10:20:30.123456Z"}} << "timestamp"
            << QVariant(QDateTime(QDate(2026, 3, 5), QTime(10, 20, 30, 123), QTimeZone::utc()));
        QTest::newRow("timestamp not parseable") << QJsonObject{{"timestampValue", "soon"}} << "timestamp" << QVariant();
    }

    void readers()
    {
        QFETCH(QJsonObject, typed);
        QFETCH(QString, kind);
        QFETCH(QVariant, expected);
        const fs::Fields f(QJsonObject{{"field", typed}});
        QVariant got;
        if (kind == QLatin1String("string")) {
            if (auto v = f.string("field"))
                got = *v;
        } else if (kind == QLatin1String("integer")) {
            if (auto v = f.integer("field"))
                got = *v;
        } else if (kind == QLatin1String("boolean")) {
            if (auto v = f.boolean("field"))
                got = *v;
        } else if (auto v = f.timestamp("field")) {
            got = *v;
        }
        QCOMPARE(got, expected);
        // A field that is not there at all is absent for every reader.
        QVERIFY(!f.integer("missing") && !f.string("missing") && !f.boolean("missing") && !f.timestamp("missing"));
    }

    void documentWithoutFieldsFailsItsReader()
    {
        // The id is the last segment of the name. A document without fields throws only when
        // fields() is called, while a JSON value that is not an object throws already in fromJson.
        const fs::Document d = fs::Document::fromJson(QJsonObject{{"name", "projects/p/databases/(default)/documents/users/u1"}});
        QCOMPARE(d.id(), QStringLiteral("u1"));
        QVERIFY_THROWS_EXCEPTION(AppException, d.fields());
        QVERIFY_THROWS_EXCEPTION(AppException, fs::Document::fromJson(QJsonValue(QStringLiteral("<html>"))));
    }

    void wholeWriteReadAndMaskedUpdate()
    {
        FirestoreRest rest(config());
        HttpClient client(HttpClients::backendNoSendTimeout());
        const QStringList doc{"users", alice()};
        const QJsonObject fields{
            {"referralCode", fs::stringValue("ABCD1234")},
            {"referralCount", fs::integerValue(0)},
            {"isPremium", fs::booleanValue(false)},
            {"createdAt", fs::timestampValue(instant("2026-03-05T10:20:30.123Z", 456))},
        };
        wait(rest.write(client, doc, m_aliceToken, fields));
        auto read = wait(rest.get(client, doc, m_aliceToken, true));
        QVERIFY(read);
        QCOMPARE(read->id(), alice());
        QCOMPARE(read->fields().string("referralCode"), std::optional<QString>(QStringLiteral("ABCD1234")));
        QCOMPARE(read->fields().integer("referralCount"), std::optional<qint64>(0));
        // timestampText returns the stored text, so the six-digit precision written above survives
        // the round trip.
        QCOMPARE(read->fields().timestampText("createdAt"),
                 std::optional<QString>(QStringLiteral("2026-03-05T10:20:30.123456Z")));

        // Masked update: only the named fields change.
        wait(rest.update(client, doc, m_aliceToken,
                         {{"hasUnreadMessages", fs::booleanValue(true)}, {"lastMessageAt", fs::timestampValue(fs::now())}},
                         {"hasUnreadMessages", "lastMessageAt"}));
        read = wait(rest.get(client, doc, m_aliceToken));
        QCOMPARE(read->fields().raw().keys(),
                 (QStringList{"createdAt", "hasUnreadMessages", "isPremium", "lastMessageAt", "referralCode", "referralCount"}));
        QCOMPARE(read->fields().boolean("hasUnreadMessages"), std::optional<bool>(true));

        // A whole write keeps only what it sends.
        wait(rest.write(client, doc, m_aliceToken, {{"isPremium", fs::booleanValue(true)}}));
        read = wait(rest.get(client, doc, m_aliceToken));
        QCOMPARE(read->fields().raw().keys(), QStringList{"isPremium"});
    }

    void createOnlyWhenMissing()
    {
        FirestoreRest rest(config());
        HttpClient client(HttpClients::backendNoSendTimeout());
        const QStringList doc{"users", alice()};
        // The first MustNotExist write creates the document. The second gets 409 and leaves the
        // value at 1.
        wait(rest.write(client, doc, m_aliceToken, {{"a", fs::integerValue(1)}}, FirestoreRest::Precondition::MustNotExist));
        const auto f = httpFailureOf(
            rest.write(client, doc, m_aliceToken, {{"a", fs::integerValue(2)}}, FirestoreRest::Precondition::MustNotExist));
        QVERIFY(f);
        QCOMPARE(f->status(), 409);
        QCOMPARE(wait(rest.get(client, doc, m_aliceToken))->fields().integer("a"), std::optional<qint64>(1));
    }

    void listCreateAndDelete()
    {
        FirestoreRest rest(config());
        HttpClient client(HttpClients::backend());
        const QStringList chat{"users", alice(), "chat"};
        auto empty = wait(rest.list(client, chat, m_aliceToken, QStringLiteral("timestamp desc")));
        QVERIFY(empty);
        // Listing a collection that has no documents gives an empty list instead of a failure.
        QVERIFY(empty->isEmpty()); // no "documents" member: an empty list, no failure

        QStringList ids;
        for (int i = 0; i < 3; ++i) {
            const auto created = wait(rest.create(client, chat, m_aliceToken,
                                                  {{"text", fs::stringValue(QString::number(i))},
                                                   {"timestamp", fs::timestampValue(instant("2026-01-01T00:00:00.000Z") + std::chrono::seconds(i))}}));
            QVERIFY(created);
            ids << created->id();
        }
        const auto listed = wait(rest.list(client, chat, m_aliceToken, QStringLiteral("timestamp desc")));
        QCOMPARE(listed->size(), 3);
        QCOMPARE(listed->at(0).id(), ids.at(2)); // newest first
        QCOMPARE(listed->at(2).fields().string("text"), std::optional<QString>(QStringLiteral("0")));

        // An id containing a slash throws AppException. One with a space and ü round-trips
        // unchanged.
        const QStringList session{"users", alice(), "sessions", "device 1/ü"};
        QVERIFY_THROWS_EXCEPTION(AppException, wait(rest.write(client, session, m_aliceToken, {})));
        const QStringList escaped{"users", alice(), "sessions", QStringLiteral("device 1 ü")};
        wait(rest.write(client, escaped, m_aliceToken, {{"os", fs::stringValue("Linux")}}));
        QCOMPARE(wait(rest.get(client, escaped, m_aliceToken))->id(), QStringLiteral("device 1 ü"));
        wait(rest.remove(client, escaped, m_aliceToken));
        // After removal, FirestoreRest::get reports 404 as an HttpFailure, whereas
        // DocumentDatabase::get returns nothing for a missing document.
        const auto gone = httpFailureOf(discard(rest.get(client, escaped, m_aliceToken)));
        QVERIFY(gone);
        QCOMPARE(gone->status(), 404);
    }

    void structuredQuery()
    {
        FirestoreRest rest(config());
        HttpClient client(HttpClients::backend());
        wait(rest.write(client, {"users", alice()}, m_aliceToken, {{"hasUnreadMessages", fs::booleanValue(true)}}));
        wait(rest.write(client, {"users", bob()}, wait(m_bob->getIdToken(false)), {{"hasUnreadMessages", fs::booleanValue(false)}}));
        // Builds a structured query over the users collection that keeps documents whose
        // hasUnreadMessages equals value.
        auto query = [](bool value) {
            return QJsonObject{{"from", QJsonArray{QJsonObject{{"collectionId", "users"}}}},
                               {"where", QJsonObject{{"fieldFilter", QJsonObject{{"field", QJsonObject{{"fieldPath", "hasUnreadMessages"}}},
                                                                               {"op", "EQUAL"},
                                                                               {"value", fs::booleanValue(value)}}}}}};
        };
        // The administrators' list reads every user document; the emulator's owner credential stands in for that right.
        const auto unread = wait(rest.runQuery(client, FirestoreEmulator::ownerToken(), query(true)));
        QCOMPARE(unread->size(), 1);
        QCOMPARE(unread->first().id(), alice());
        // Whole writes of only x drop hasUnreadMessages from both documents, so the same query
        // matches none.
        wait(rest.write(client, {"users", bob()}, wait(m_bob->getIdToken(false)), {{"x", fs::integerValue(1)}}));
        wait(rest.write(client, {"users", alice()}, m_aliceToken, {{"x", fs::integerValue(1)}}));
        const auto none = wait(rest.runQuery(client, FirestoreEmulator::ownerToken(), query(true)));
        QVERIFY(none);
        QVERIFY(none->isEmpty()); // one result without a document
    }

    void anotherUsersDocumentIsRefused()
    {
        FirestoreRest rest(config());
        HttpClient client(HttpClients::backend());
        const auto f = httpFailureOf(discard(rest.get(client, {"users", bob()}, m_aliceToken)));
        QVERIFY(f);
        // A rules refusal reaches FirestoreRest as a 403 BadResponse. DocumentDatabase maps the
        // same refusal to permission-denied, with the bracketed code at the start of its text.
        QCOMPARE(f->kind(), HttpFailure::Kind::BadResponse);
        QCOMPARE(f->status(), 403);
        const auto w = httpFailureOf(rest.write(client, {"users", bob(), "chat", "m1"}, m_aliceToken, {}));
        QVERIFY(w);
        QCOMPARE(w->status(), 403);

        DocumentDatabase db(config(), m_alice.get());
        const auto d = databaseFailureOf(db.get({"users", bob()}));
        QVERIFY(d);
        QCOMPARE(d->code(), QStringLiteral("permission-denied"));
        QVERIFY(d->text().startsWith(QStringLiteral("[permission-denied] ")));
    }

    // Answers the emulator never gives, injected in front of it.
    void faultsOfTheRestForms_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("contentType");
        QTest::newRow("refused token") << 401 << QByteArray(R"({"error":{"code":401,"status":"UNAUTHENTICATED"}})") << QByteArray("application/json");
        QTest::newRow("server error") << 503 << QByteArray("<html>down</html>") << QByteArray("text/html");
        QTest::newRow("answer that is no document") << 200 << QByteArray("<html>portal</html>") << QByteArray("text/html");
    }

    void faultsOfTheRestForms()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, contentType);
        FirestoreRest rest(config(true));
        HttpClient client(HttpClients::backend());
        m_relay.respond(QStringLiteral("/users/"), status, body, 1, contentType);
        // A 200 with HTML is a successful HTTP exchange whose body fails to parse, so it throws
        // AppException. Every other status arrives as an HttpFailure that carries the status and
        // the body unchanged.
        if (status == 200) {
            QVERIFY_THROWS_EXCEPTION(AppException, wait(rest.get(client, {"users", alice()}, m_aliceToken)));
            return;
        }
        const auto f = httpFailureOf(discard(rest.get(client, {"users", alice()}, m_aliceToken)));
        QVERIFY(f);
        QCOMPARE(f->status(), status);
        QCOMPARE(f->body(), body);
    }

    void silentServerIsAReceiveTimeout()
    {
        FirestoreRest rest(config(true));
        HttpClientSettings s = HttpClients::backendNoSendTimeout();
        // With the relay holding the request unanswered, the short receive timeout fires and is
        // reported as ReceiveTimeout.
        s.receiveTimeout = 300ms;
        HttpClient client(s);
        FaultRelay::Fault hang;
        hang.action = FaultRelay::Action::Hang;
        m_relay.addFault(hang);
        const auto f = httpFailureOf(discard(rest.get(client, {"users", alice()}, m_aliceToken)));
        QVERIFY(f);
        QCOMPARE(f->kind(), HttpFailure::Kind::ReceiveTimeout);
    }

    void databaseOperations()
    {
        DocumentDatabase db(config(), m_alice.get());
        // get on a missing document yields nothing, but update on one fails with not-found rather
        // than creating it.
        QVERIFY(!wait(db.get({"users", alice()}))); // missing: nothing, no failure
        const auto missing = databaseFailureOf(db.update({"users", alice()}, {{"isPremium", fs::booleanValue(false)}}));
        QVERIFY(missing);
        QCOMPARE(missing->code(), QStringLiteral("not-found"));

        FirestoreRest rest(config());
        HttpClient client(HttpClients::backend());
        wait(rest.write(client, {"users", alice()}, m_aliceToken,
                        {{"isPremium", fs::booleanValue(true)}, {"referralCode", fs::stringValue("X")}}));
        // update changes only isPremium; referralCode written earlier stays.
        wait(db.update({"users", alice()}, {{"isPremium", fs::booleanValue(false)}}));
        const auto doc = wait(db.get({"users", alice()}));
        QCOMPARE(doc->fields().boolean("isPremium"), std::optional<bool>(false));
        QCOMPARE(doc->fields().string("referralCode"), std::optional<QString>(QStringLiteral("X")));
        wait(db.remove({"users", alice()}));
        QVERIFY(!wait(db.get({"users", alice()})));
    }

    void refusedTokenIsRefreshedOnce()
    {
        // The database client goes through the relay, while the seeding FirestoreRest goes
        // straight to the emulator and is not counted.
        DocumentDatabase db(config(true), m_alice.get());
        FirestoreRest rest(config());
        HttpClient client(HttpClients::backend());
        wait(rest.write(client, {"users", alice()}, m_aliceToken, {{"a", fs::integerValue(1)}}));
        m_relay.respond(QStringLiteral("/users/"), 401, R"({"error":{"code":401,"status":"UNAUTHENTICATED"}})");
        // One 401 is answered, then DocumentDatabase refreshes the token and retries, making two
        // requests in total.
        QVERIFY(wait(db.get({"users", alice()})));
        QCOMPARE(m_relay.count(QStringLiteral("/users/")), 2);

        m_relay.clearRequests();
        // Two scripted 401s cover both the first try and the retry. The call fails as
        // unauthenticated after exactly two requests, with no third attempt.
        m_relay.respond(QStringLiteral("/users/"), 401, R"({"error":{"code":401,"status":"UNAUTHENTICATED"}})", 2);
        const auto f = databaseFailureOf(db.get({"users", alice()}));
        QVERIFY(f);
        QCOMPARE(f->code(), QStringLiteral("unauthenticated"));
        QCOMPARE(m_relay.count(QStringLiteral("/users/")), 2);
        // Reads alice's current token, which the refreshes above replaced, so later tests send a
        // valid one.
        m_aliceToken = wait(m_alice->getIdToken(false));
    }

    void bonusCommitIncrementsAtomically()
    {
        FirestoreRest rest(config());
        HttpClient client(HttpClients::backend());
        const QStringList user{"users", alice()};
        const QStringList daily{"users", alice(), "bonuses", "daily"};
        wait(rest.write(client, user, m_aliceToken, {{"bonusTraffic", fs::integerValue(1000)}}));
        DocumentDatabase db(config(), m_alice.get());
        // Each claim is one commit of two writes: a set of the daily bonus document holding only a
        // server timestamp, and an increment of bonusTraffic by megabytes times 1048576.
        auto claim = [&](qint64 megabytes) {
            return db.commit({DocumentWrite::set(daily).serverTimestamp("lastClaim"),
                              DocumentWrite::update(user).increment("bonusTraffic", megabytes * 1048576)});
        };
        // The five-second margin, together with the 65-second upper bound below, allows for clock
        // offset between the test and the emulator.
        const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-5);
        // Both commits start before either is awaited. Both increments must still apply: 1000 +
        // 50·1048576 + 100·1048576 = 1000 + 150·1048576.
        auto first = claim(50);
        auto second = claim(100);
        wait(std::move(first));
        wait(std::move(second));
        const auto doc = wait(db.get(user));
        QCOMPARE(doc->fields().integer("bonusTraffic"), std::optional<qint64>(1000 + 150 * 1048576));
        const auto claimDoc = wait(db.get(daily));
        QVERIFY(claimDoc);
        // Only lastClaim exists, so the set wrote nothing besides the server timestamp.
        QCOMPARE(claimDoc->fields().raw().keys(), QStringList{"lastClaim"});
        const auto lastClaim = claimDoc->fields().timestamp("lastClaim");
        QVERIFY(lastClaim && *lastClaim > before && *lastClaim < before.addSecs(65));

        // Without the user document nothing at all is written.
        wait(rest.remove(client, daily, m_aliceToken));
        wait(rest.remove(client, user, m_aliceToken));
        // With the user document gone, the increment fails with not-found and the set of the daily
        // document is not applied either: the commit is all or nothing.
        const auto f = databaseFailureOf(claim(70));
        QVERIFY(f);
        QCOMPARE(f->code(), QStringLiteral("not-found"));
        QVERIFY(!wait(db.get(daily)));
    }
};

QTEST_GUILESS_MAIN(TestDocumentDatabase)
#include "test_document_database.moc"

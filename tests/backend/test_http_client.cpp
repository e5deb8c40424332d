#include "backend/firestore_rest.h"
#include "backend/http_client.h"
#include "core/log.h"
#include "peers/fault_relay.h"
#include "peers/functions_peer.h"
#include "peers/peer_process.h"
#include "support/wait.h"

#include <QCoro/QCoroTask>
#include <QJsonArray>
#include <QNetworkProxy>
#include <QTest>

using namespace kivo;
using namespace kivo::test;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(HttpFailure::Kind)

namespace {

HttpClientSettings shortTimeouts()
{
    HttpClientSettings s;
    s.connectTimeout = 400ms;
    s.sendTimeout = 400ms;
    s.receiveTimeout = 400ms;
    return s;
}

struct Outcome {
    std::optional<HttpResponse> response;
    std::optional<HttpFailure> failure;
};

Outcome exchange(HttpClient &client, HttpRequest request)
{
    Outcome o;
    try {
        o.response = wait(client.send(std::move(request)));
    } catch (const HttpFailure &f) {
        o.failure = f;
    }
    return o;
}

// Makes one call, then notes how it ended: 1 answered, 2 failed. A dropped request
// leaves it at 0 for good.
QCoro::Task<> noteEnding(HttpClient *client, QUrl url, std::shared_ptr<int> ending)
{
    try {
        const QJsonObject body{{QStringLiteral("data"), QJsonObject()}};
        co_await client->sendJson(QByteArrayLiteral("POST"), url, body);
        *ending = 1;
    } catch (const HttpFailure &) {
        *ending = 2;
    }
}

} // namespace

class TestHttpClient : public QObject {
    Q_OBJECT
    FunctionsPeer m_peer;
    FaultRelay m_relay;
    StalledListener m_stalled;

private Q_SLOTS:
    void initTestCase()
    {
        Log::setConsoleEnabled(false);
        QVERIFY(m_peer.start());
        QVERIFY(m_relay.start(m_peer.port()));
        QVERIFY2(m_stalled.start(), "could not fill a listener's accept queue");
    }

    void failureKinds_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<HttpFailure::Kind>("kind");
        QTest::addColumn<int>("status");
        QTest::newRow("nothing listens") << "refused" << HttpFailure::Kind::ConnectionError << 0;
        QTest::newRow("connection never completes") << "stalled" << HttpFailure::Kind::ConnectionTimeout << 0;
        // Qt takes the whole body into its own socket buffer at once, so a peer that stops
        // reading is met by the receive time-out.
        QTest::newRow("server stops reading the body") << "stallRead" << HttpFailure::Kind::ReceiveTimeout << 0;
        QTest::newRow("server never answers") << "hang" << HttpFailure::Kind::ReceiveTimeout << 0;
        QTest::newRow("server never answers a GET") << "hangGet" << HttpFailure::Kind::ReceiveTimeout << 0;
        QTest::newRow("closed without an answer") << "close" << HttpFailure::Kind::ConnectionError << 0;
        QTest::newRow("status 500") << "500" << HttpFailure::Kind::BadResponse << 500;
        QTest::newRow("status 401") << "401" << HttpFailure::Kind::BadResponse << 401;
    }

    void failureKinds()
    {
        QFETCH(QString, scenario);
        QFETCH(HttpFailure::Kind, kind);
        QFETCH(int, status);

        QString origin = m_relay.origin();
        QByteArray body = R"({"data":{}})";
        const QByteArray errorBody = R"({"error":{"status":"INTERNAL","message":"boom"}})";
        FaultRelay::Fault fault;
        fault.pathContains = QStringLiteral("/getPublicConfig");
        if (scenario == QLatin1String("refused")) {
            origin = QStringLiteral("http://127.0.0.1:%1").arg(freeLoopbackPort());
        } else if (scenario == QLatin1String("stalled")) {
            origin = QStringLiteral("http://127.0.0.1:%1").arg(m_stalled.port());
        } else if (scenario == QLatin1String("stallRead")) {
            fault.action = FaultRelay::Action::StallRead;
            body = QByteArray(64 * 1024 * 1024, 'x');
        } else if (scenario.startsWith(QLatin1String("hang"))) {
            fault.action = FaultRelay::Action::Hang;
            if (scenario == QLatin1String("hangGet"))
                body.clear();
        } else if (scenario == QLatin1String("close")) {
            fault.action = FaultRelay::Action::Close;
            fault.times = -1; // Qt tries once more on a fresh connection
        } else {
            fault.action = FaultRelay::Action::Respond;
            fault.status = scenario.toInt();
            fault.body = errorBody;
        }
        m_relay.clearFaults();
        m_relay.addFault(fault);

        HttpClient client(shortTimeouts());
        const QString secret = QStringLiteral("query-secret-0123456789");
        const QUrl url(origin + QStringLiteral("/getPublicConfig?key=") + secret);
        const QByteArray method = body.isEmpty() ? "GET" : "POST";
        const Outcome o = exchange(client, HttpRequest{method, url, {{"Content-Type", "application/json"}}, body});
        QVERIFY(o.failure);
        QCOMPARE(o.failure->kind(), kind);
        QCOMPARE(o.failure->status(), status);
        QCOMPARE(o.failure->hasResponse(), status != 0);
        if (status != 0)
            QCOMPARE(o.failure->body(), errorBody);
        // The message may be logged: it must not carry the address's query.
        QVERIFY2(!o.failure->message().contains(secret), qPrintable(o.failure->message()));
        QVERIFY(!o.failure->message().contains(QStringLiteral("key=")));
    }

    void decodesAnswers_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QJsonValue>("data");
        QTest::newRow("object") << 200 << QByteArray(R"({"a":1})") << QByteArray("application/json; charset=utf-8")
                                << QJsonValue(QJsonObject{{"a", 1}});
        QTest::newRow("list") << 200 << QByteArray("[1,2]") << QByteArray("application/json")
                              << QJsonValue(QJsonArray{1, 2});
        QTest::newRow("text body") << 200 << QByteArray("<html>hi</html>") << QByteArray("text/html")
                                   << QJsonValue(QStringLiteral("<html>hi</html>"));
        QTest::newRow("broken JSON stays text") << 200 << QByteArray("{oops") << QByteArray("application/json")
                                                << QJsonValue(QStringLiteral("{oops"));
        QTest::newRow("empty 204") << 204 << QByteArray() << QByteArray("application/json")
                                   << QJsonValue(QJsonValue::Undefined);
    }

    void decodesAnswers()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, contentType);
        QFETCH(QJsonValue, data);
        m_relay.clearFaults();
        m_relay.respond(QStringLiteral("/answer"), status, body, 1, contentType);
        HttpClient client(shortTimeouts());
        const Outcome o = exchange(client, HttpRequest{"GET", QUrl(m_relay.origin() + "/answer"), {}, {}});
        QVERIFY(o.response);
        QCOMPARE(o.response->status, status);
        QCOMPARE(o.response->body, body);
        QCOMPARE(o.response->data, data);
    }

    // The app points the system proxy at its own engine; backend calls must not follow it.
    void ignoresTheApplicationProxy()
    {
        const QNetworkProxy before = QNetworkProxy::applicationProxy();
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), 1));
        m_peer.clearCalls();
        HttpClient client(HttpClients::backend());
        QJsonObject data{{"data", QJsonObject()}};
        const HttpResponse r = wait(
            client.sendJson("POST", QUrl(QStringLiteral("%1/getPublicConfig").arg(m_peer.baseUrl())), data));
        QNetworkProxy::setApplicationProxy(before);
        QCOMPARE(r.status, 200);
        QCOMPARE(m_peer.callsOf("getPublicConfig").size(), 1);
    }

    void formBodiesAreFullyEscaped()
    {
        m_peer.clearCalls();
        HttpClient client(shortTimeouts());
        try {
            wait(client.postForm(QUrl(m_peer.baseUrl() + "/form"),
                                           {{"grant_type", "refresh_token"}, {"refresh_token", "a+b/c=d&e f"}}));
        } catch (const HttpFailure &) {
            // The functions peer refuses forms; only what was sent matters here.
        }
        QCOMPARE(m_peer.callsOf("form").size(), 1);
        QCOMPARE(m_peer.callsOf("form").first().body, QByteArray("grant_type=refresh_token&refresh_token=a%2Bb%2Fc%3Dd%26e%20f"));
        QCOMPARE(m_peer.callsOf("form").first().contentType, QByteArray("application/x-www-form-urlencoded"));
    }

    // Redirects are failures, whatever the method: the answer's target is never asked.
    void redirectsAreNotFollowed_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<int>("status");
        QTest::newRow("GET, 301") << QByteArray("GET") << 301;
        QTest::newRow("POST, 302") << QByteArray("POST") << 302;
        QTest::newRow("POST, 303") << QByteArray("POST") << 303;
        QTest::newRow("POST, 307") << QByteArray("POST") << 307;
        QTest::newRow("GET, 308") << QByteArray("GET") << 308;
    }

    void redirectsAreNotFollowed()
    {
        QFETCH(QByteArray, method);
        QFETCH(int, status);
        m_peer.clearCalls();
        m_relay.clearFaults();
        // The target is the same peer, so that a followed redirect would be seen there.
        m_relay.redirect(QStringLiteral("/moved"), status, (m_peer.baseUrl() + QStringLiteral("/getPublicConfig?k=s")).toUtf8());
        HttpClient client(shortTimeouts());
        const QByteArray body = method == "POST" ? QByteArray(R"({"data":{}})") : QByteArray();
        const Outcome o = exchange(client, HttpRequest{method, QUrl(m_relay.origin() + "/moved"),
                                                       {{"Content-Type", "application/json"}}, body});
        QVERIFY(o.failure);
        QCOMPARE(o.failure->kind(), HttpFailure::Kind::BadResponse);
        QCOMPARE(o.failure->status(), status);
        QCOMPARE(o.failure->message(), QStringLiteral("Redirect refused: status code %1").arg(status));
        QCOMPARE(m_peer.callsOf("getPublicConfig").size(), 0);
    }

    // The bound counts the body, error answers' too; a larger one is refused before it is kept.
    void answerSizeIsBounded_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("taken");
        QTest::newRow("at the bound") << 200 << 1000 << true;
        QTest::newRow("one byte over") << 200 << 1001 << false;
        QTest::newRow("far over") << 200 << 5 * 1024 * 1024 << false;
        QTest::newRow("an error answer over") << 500 << 1001 << false;
    }

    void answerSizeIsBounded()
    {
        QFETCH(int, status);
        QFETCH(int, size);
        QFETCH(bool, taken);
        m_relay.clearFaults();
        m_relay.respond(QStringLiteral("/big"), status, QByteArray(size, 'x'), 1, "text/plain");
        HttpClientSettings s = shortTimeouts();
        s.maxAnswerBytes = 1000;
        HttpClient client(s);
        const Outcome o = exchange(client, HttpRequest{"GET", QUrl(m_relay.origin() + "/big"), {}, {}});
        if (taken) {
            QVERIFY(o.response);
            QCOMPARE(o.response->body.size(), size);
            return;
        }
        QVERIFY(o.failure);
        QCOMPARE(o.failure->kind(), HttpFailure::Kind::BadResponse);
        QCOMPARE(o.failure->status(), status);
        QCOMPARE(o.failure->message(), QStringLiteral("Bad response: the answer is larger than 1000 bytes"));
        QVERIFY(o.failure->body().isEmpty());
    }

    // An answer whose transfer broke off is no answer, whatever its status line says: the
    // part that arrived may even be valid JSON. Whole answers, of a length or chunked, are
    // taken. (A chunked answer cut short fails only as far as Qt reports it: its reader
    // finishes some of them as whole, and reads a malformed chunk size as the last chunk.)
    void cutAnswersFail_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("cutAfter"); // -1: all of it is sent
        QTest::addColumn<bool>("chunked");
        QTest::addColumn<bool>("taken");
        const QByteArray json = R"({"result":{"links":["vless://a@b:443"]}})";
        const QByteArray padded = json + QByteArray(1000, ' ');
        for (const int status : {200, 404, 500}) {
            const QByteArray s = QByteArray::number(status);
            QTest::addRow("%s closed after a valid JSON prefix", s.constData())
                << status << padded << int(json.size()) << false << false;
            QTest::addRow("%s closed right after the head", s.constData()) << status << padded << 0 << false << false;
        }
        const QByteArray chunked = QByteArray::number(json.size(), 16) + "\r\n" + json + "\r\n0\r\n\r\n";
        QTest::newRow("200 chunked, whole") << 200 << chunked << -1 << true << true;
        QTest::newRow("200 of a length, whole") << 200 << padded << -1 << false << true;
    }

    void cutAnswersFail()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(int, cutAfter);
        QFETCH(bool, chunked);
        QFETCH(bool, taken);
        m_relay.clearFaults();
        FaultRelay::Fault cut;
        cut.pathContains = QStringLiteral("/cut");
        cut.action = FaultRelay::Action::Respond;
        cut.status = status;
        cut.body = body;
        cut.cutAfter = cutAfter;
        cut.chunked = chunked;
        cut.times = -1; // Qt may try a closed exchange once more on a fresh connection
        m_relay.addFault(cut);
        HttpClient client(shortTimeouts());
        const Outcome o = exchange(client, HttpRequest{"GET", QUrl(m_relay.origin() + "/cut?key=query-secret"), {}, {}});
        m_relay.clearFaults();
        if (taken) {
            QVERIFY(o.response);
            QCOMPARE(o.response->status, status);
            QCOMPARE(o.response->data.toObject().value("result").toObject().value("links").toArray().size(), 1);
            return;
        }
        QVERIFY2(!o.response, o.response ? o.response->body.constData() : "");
        QVERIFY(o.failure);
        QVERIFY2(o.failure->kind() == HttpFailure::Kind::ConnectionError, qPrintable(o.failure->message()));
        // Not an answer of the panel or the backend: nobody may read "404" into it.
        QVERIFY(!o.failure->hasResponse());
        QVERIFY2(o.failure->message().startsWith(QStringLiteral("Connection error: the answer was cut short")),
                 qPrintable(o.failure->message()));
        QVERIFY(!o.failure->message().contains(QStringLiteral("query-secret")));
    }

    // A byte a second never trips the gap time-out; the bound of the whole exchange ends it.
    void wholeExchangeIsBounded()
    {
        m_relay.clearFaults();
        FaultRelay::Fault trickle;
        trickle.pathContains = QStringLiteral("/slow");
        trickle.action = FaultRelay::Action::Trickle;
        trickle.status = 200;
        trickle.body = QByteArray(60, 'x');
        m_relay.addFault(trickle);
        HttpClientSettings s = shortTimeouts();
        s.receiveTimeout = 3s;
        s.totalTimeout = 2500ms;
        HttpClient client(s);
        const Outcome o = exchange(client, HttpRequest{"GET", QUrl(m_relay.origin() + "/slow"), {}, {}});
        QVERIFY(o.failure);
        QCOMPARE(o.failure->kind(), HttpFailure::Kind::ReceiveTimeout);
        QCOMPARE(o.failure->message(), QStringLiteral("Receive timeout: the answer was not complete within 2500 ms"));
    }

    // A request is its owner's work: once the owner is gone the answer resumes nobody,
    // and the exchange is ended rather than left open.
    void ownerGoneDropsTheRequest()
    {
        m_peer.clearCalls();
        m_peer.setAnswerDelay(QStringLiteral("getPublicConfig"), 300ms);
        auto owner = std::make_unique<QObject>();
        const auto client = makeHttpClient(shortTimeouts(), owner.get());
        auto ending = std::make_shared<int>(0);
        noteEnding(client.get(), QUrl(m_peer.baseUrl() + QStringLiteral("/getPublicConfig")), ending);
        QVERIFY(QTest::qWaitFor([this] { return m_peer.pending(QStringLiteral("getPublicConfig")) == 1; }, 3000));
        owner.reset();
        QTest::qWait(600);
        m_peer.setAnswerDelay(QStringLiteral("getPublicConfig"), 0ms);
        QCOMPARE(*ending, 0);

        // With its owner alive the same request is answered.
        auto alive = std::make_unique<QObject>();
        const auto second = makeHttpClient(shortTimeouts(), alive.get());
        auto answered = std::make_shared<int>(0);
        noteEnding(second.get(), QUrl(m_peer.baseUrl() + QStringLiteral("/getPublicConfig")), answered);
        QVERIFY(QTest::qWaitFor([&] { return *answered != 0; }, 3000));
        QCOMPARE(*answered, 1);
    }

    void pathSegments_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("encoded"); // empty: refused
        QTest::newRow("plain") << "AbC-09_x" << "AbC-09_x";
        QTest::newRow("blank") << "a b" << "a%20b";
        QTest::newRow("query and fragment") << "a?b#c" << "a%3Fb%23c";
        QTest::newRow("percent") << "50%" << "50%25";
        QTest::newRow("non-ASCII") << QStringLiteral("ü") << "%C3%BC";
        QTest::newRow("slash") << "a/b" << "";
        QTest::newRow("empty") << "" << "";
        QTest::newRow("dot") << "." << "";
        QTest::newRow("dot dot") << ".." << "";
    }

    void pathSegments()
    {
        QFETCH(QString, id);
        QFETCH(QString, encoded);
        AppConfig config;
        config.firestoreOrigin = QStringLiteral("http://127.0.0.1:8080");
        config.projectId = QStringLiteral("demo-kivo");
        FirestoreRest rest(config);
        if (encoded.isEmpty()) {
            QVERIFY_THROWS_EXCEPTION(AppException, encodedPathSegment(id));
            QVERIFY_THROWS_EXCEPTION(AppException, rest.url({QStringLiteral("users"), id}));
            return;
        }
        QCOMPARE(encodedPathSegment(id), encoded);
        QCOMPARE(rest.url({QStringLiteral("users"), id}).toString(QUrl::FullyEncoded),
                 QStringLiteral("http://127.0.0.1:8080/v1/projects/demo-kivo/databases/(default)/documents/users/") + encoded);
    }
};

QTEST_GUILESS_MAIN(TestHttpClient)
#include "test_http_client.moc"

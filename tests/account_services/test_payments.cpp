// The payment service against the functions peer, through the app's own functions client.
#include "core/log.h"
#include "peers/functions_peer.h"
#include "services/app_dio.h"
#include "services/payment_service.h"
#include "support/wait.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

using namespace kivo;
using namespace kivo::test;
using namespace std::chrono_literals;

namespace {

// The same token is handed out by FixedTokens and accepted by the peer.
const QString kToken = QStringLiteral("payment-user-token-0123456789");

// Always yields kToken, with no sign-in; the bool argument is ignored.
class FixedTokens : public IdTokenProvider {
public:
    QCoro::Task<std::optional<QString>> getSafeIdTokenForService(bool) override { co_return std::optional<QString>(kToken); }
};

// Runs the task to the end and returns the errorText of whatever it threw. It returns an empty
// string on success, which the creation rows read as "no failure".
QString failureText(QCoro::Task<PlategaPayment> task)
{
    try {
        wait(std::move(task));
    } catch (const std::exception &e) {
        return errorText(e);
    }
    return QString();
}

// What the listeners and the callback saw, in order.
struct Events {
    QStringList seen;
    // Records "polling" or "idle" at each change signal. The service is the context object, so the
    // connection ends when the service goes.
    void watch(PaymentService &s)
    {
        QObject::connect(&s, &PaymentService::changed, &s,
                         [this, &s] { seen << (s.isPolling() ? QStringLiteral("polling") : QStringLiteral("idle")); });
    }
    // The name shows which poll's callback ran, for example "first:true".
    PaymentService::OnResult callback(const QString &name)
    {
        return [this, name](bool paid) { seen << name + (paid ? QStringLiteral(":true") : QStringLiteral(":false")); };
    }
    int count(const QString &event) const { return seen.count(event); }
};

} // namespace

// One peer and one functions client serve all tests; init() clears scripted answers and recorded
// calls and resets answer delays.
class TestPayments : public QObject {
    Q_OBJECT
    FunctionsPeer m_peer;
    FixedTokens m_tokens;
    // Built in initTestCase once the peer's base URL is known.
    std::unique_ptr<AppDio> m_dio;

    // Tests pass 50 ms to get many ticks quickly instead of the default period.
    std::unique_ptr<PaymentService> service(std::chrono::milliseconds period = PaymentService::kPollPeriod)
    {
        return std::make_unique<PaymentService>(m_dio->callFunctionValue(), nullptr, period);
    }
    // Uses a throwaway service to create a transaction known to the peer, which markPaid can later
    // confirm.
    QString createdTransaction()
    {
        auto s = service();
        return wait(s->createSbpPayment()).transactionId;
    }
    // Counts every checkPlategaPayment call when tx is empty, or only those for tx. The bool adds
    // as 0 or 1.
    int checks(const QString &tx = {}) const
    {
        int n = 0;
        for (const auto &c : m_peer.callsOf(QStringLiteral("checkPlategaPayment")))
            n += tx.isEmpty() || c.data.toObject().value("transactionId").toString() == tx;
        return n;
    }
    // Lets a stopped service's last request end before the service goes.
    void settle(PaymentService &s) { QTRY_VERIFY_WITH_TIMEOUT(!s.isChecking(), 20000); }

private Q_SLOTS:
    void initTestCase()
    {
        Log::setConsoleEnabled(false);
        QVERIFY(m_peer.start());
        // The peer accepts only kToken, which FixedTokens always supplies.
        m_peer.acceptToken(kToken);
        AppConfig config;
        config.functionsUrl = m_peer.baseUrl();
        m_dio = std::make_unique<AppDio>(config, &m_tokens);
    }

    void init()
    {
        m_peer.clearScripts();
        m_peer.clearCalls();
        // Delays are reset here because some tests lengthen them.
        m_peer.setAnswerDelay(QStringLiteral("createPlategaPayment"), 0ms);
        m_peer.setAnswerDelay(QStringLiteral("checkPlategaPayment"), 0ms);
    }

    // Rows with an undefined result use the peer's own answer and expect success. Every malformed
    // shape (missing, empty or wrongly typed fields, or a non-object) gives the same failure text.
    void creation_data()
    {
        QTest::addColumn<QJsonValue>("result"); // undefined: the peer's own answer
        QTest::addColumn<QString>("failure");
        const QString invalid = QStringLiteral("Exception: Invalid SBP payment response");
        const QString page = QStringLiteral("https://pay.example/1");
        QTest::newRow("created") << QJsonValue(QJsonValue::Undefined) << QString();
        QTest::newRow("no url") << QJsonValue(QJsonObject{{"transactionId", "tx-9"}}) << invalid;
        QTest::newRow("empty transaction id") << QJsonValue(QJsonObject{{"transactionId", ""}, {"url", page}}) << invalid;
        QTest::newRow("empty url") << QJsonValue(QJsonObject{{"transactionId", "tx-9"}, {"url", ""}}) << invalid;
        QTest::newRow("transaction id a number") << QJsonValue(QJsonObject{{"transactionId", 9}, {"url", page}}) << invalid;
        QTest::newRow("url null") << QJsonValue(QJsonObject{{"transactionId", "tx-9"}, {"url", QJsonValue::Null}})
                                  << invalid;
        QTest::newRow("result a text") << QJsonValue(QStringLiteral("created")) << invalid;
    }
    void creation()
    {
        QFETCH(QJsonValue, result);
        QFETCH(QString, failure);
        // Scripted for one call only.
        if (!result.isUndefined())
            m_peer.scriptResult(QStringLiteral("createPlategaPayment"), result, 1);
        auto s = service();
        if (!failure.isEmpty()) {
            QCOMPARE(failureText(s->createSbpPayment()), failure);
        } else {
            const PlategaPayment p = wait(s->createSbpPayment());
            QVERIFY(p.transactionId.startsWith(QStringLiteral("tx-")));
            // The peer's own answer puts the transaction id at the end of the payment page URL.
            QVERIFY(p.url.endsWith(QStringLiteral("/pay/") + p.transactionId));
        }
        // The backend decides the amount: the app sends nothing about it.
        const auto calls = m_peer.callsOf(QStringLiteral("createPlategaPayment"));
        QCOMPARE(calls.size(), 1);
        QCOMPARE(calls[0].body, QByteArray(R"({"data":{}})"));
        // The creating flag is cleared after a failure as well as after a success.
        QVERIFY(!s->isCreating());
    }

    // The call's own failure reaches the caller as it is, and a new creation may follow.
    void creationFailure()
    {
        m_peer.scriptError(QStringLiteral("createPlategaPayment"), 500, QStringLiteral("INTERNAL"), QStringLiteral("INTERNAL"), 1);
        auto s = service();
        try {
            wait(s->createSbpPayment());
            QFAIL("the creation did not fail");
        } catch (const HttpFailure &f) {
            // The HTTP failure itself reaches the caller, not a wrapped error.
            QCOMPARE(f.status(), 500);
        }
        QVERIFY(!s->isCreating());
        // After the scripted error, the next creation gets the peer's own answer.
        QVERIFY(!wait(s->createSbpPayment()).transactionId.isEmpty());
    }

    // A second tap while the first creation has not answered would start a second payment.
    void secondCreationRefusedWhileFirstRuns()
    {
        // The 400 ms delay keeps the first creation out while the second is attempted.
        m_peer.setAnswerDelay(QStringLiteral("createPlategaPayment"), 400ms);
        auto s = service();
        QStringList creating;
        connect(s.get(), &PaymentService::changed, s.get(), [&] { creating << (s->isCreating() ? "busy" : "free"); });
        auto first = s->createSbpPayment();
        QVERIFY(s->isCreating());
        QCOMPARE(failureText(s->createSbpPayment()), QStringLiteral("Exception: Payment creation already in progress"));
        const PlategaPayment p = wait(std::move(first));
        QVERIFY(!p.transactionId.isEmpty());
        QCOMPARE(m_peer.callsOf(QStringLiteral("createPlategaPayment")).size(), 1);
        // Two signals: one as creation starts, one as it ends.
        QCOMPARE(creating, QStringList({"busy", "free"}));
        // Once the first has answered, the next creation goes through.
        m_peer.setAnswerDelay(QStringLiteral("createPlategaPayment"), 0ms);
        QVERIFY(wait(s->createSbpPayment()).transactionId != p.transactionId);
        QCOMPARE(m_peer.callsOf(QStringLiteral("createPlategaPayment")).size(), 2);
    }

    // Only a JSON boolean true counts as paid; a string, a number, null or a missing key are all
    // unpaid.
    void paidOnlyOnBooleanTrue_data()
    {
        QTest::addColumn<QByteArray>("result");
        QTest::addColumn<bool>("paid");
        QTest::newRow("true") << QByteArray(R"({"success":true})") << true;
        QTest::newRow("false") << QByteArray(R"({"success":false})") << false;
        QTest::newRow("text true") << QByteArray(R"({"success":"true"})") << false;
        QTest::newRow("one") << QByteArray(R"({"success":1})") << false;
        QTest::newRow("null") << QByteArray(R"({"success":null})") << false;
        QTest::newRow("missing") << QByteArray(R"({"status":"CONFIRMED"})") << false;
    }
    void paidOnlyOnBooleanTrue()
    {
        QFETCH(QByteArray, result);
        QFETCH(bool, paid);
        // Scripts one answer for the single check below.
        m_peer.scriptResult(QStringLiteral("checkPlategaPayment"), QJsonDocument::fromJson(result).object(), 1);
        auto s = service();
        QCOMPARE(wait(s->checkPlategaPayment(QStringLiteral("tx-77"))), paid);
        // The request data holds the transaction id and nothing else.
        QCOMPARE(m_peer.callsOf(QStringLiteral("checkPlategaPayment"))[0].data.toObject(),
                 QJsonObject({{"transactionId", "tx-77"}}));
    }

    // Every 2 s until the payment is confirmed; failures and "not yet" keep it going.
    void pollsUntilPaid()
    {
        const QString tx = createdTransaction();
        // The first check fails with 500 and the second answers "true" as a string. Neither counts
        // as paid, so polling goes on to a third check with the peer's own unpaid answer.
        m_peer.scriptError(QStringLiteral("checkPlategaPayment"), 500, QStringLiteral("INTERNAL"), QStringLiteral("INTERNAL"), 1);
        m_peer.scriptResult(QStringLiteral("checkPlategaPayment"), QJsonObject{{"success", "true"}}, 1);
        auto s = service();
        Events events;
        events.watch(*s);
        s->startAutoCheck(tx, events.callback(QStringLiteral("result")));
        QVERIFY(s->isPolling());
        QCOMPARE(s->pollTimer()->interval(), 2000);
        QVERIFY(s->pollTimer()->isActive());
        // The first request goes out at once, the next ones on the ticks.
        QVERIFY(s->isChecking());
        // Three checks: one at start, then one per tick.
        QTRY_COMPARE_WITH_TIMEOUT(checks(tx), 3, 10000);
        QVERIFY(s->isPolling());
        QCOMPARE(events.count("result:true"), 0);
        m_peer.markPaid(tx);
        QTRY_COMPARE_WITH_TIMEOUT(events.count("result:true"), 1, 10000);
        // Listeners see the poll end before the callback runs.
        QCOMPARE(events.seen, QStringList({"polling", "idle", "result:true"}));
        QVERIFY(!s->isPolling());
        // The timer is deleted once the poll ends.
        QVERIFY(s->pollTimer() == nullptr);
        const int sent = checks(tx);
        // Waits longer than one 2 s period to show no further check is sent.
        QTest::qWait(2500);
        QCOMPARE(checks(tx), sent);
        QCOMPARE(events.count("result:true"), 1);
    }

    // The dialog stops the poll when it closes; dispose() ends the timer and releases
    // the listeners, and leaves the polling flag as it was.
    void pollEnds_data()
    {
        // Stopping emits "idle" and clears polling; dispose emits nothing and leaves polling true.
        QTest::addColumn<bool>("dispose");
        QTest::addColumn<bool>("polling");
        QTest::addColumn<QStringList>("seen");
        QTest::newRow("dialog closes") << false << false << QStringList({"polling", "idle"});
        QTest::newRow("dispose") << true << true << QStringList({"polling"});
    }
    void pollEnds()
    {
        QFETCH(bool, dispose);
        QFETCH(bool, polling);
        QFETCH(QStringList, seen);
        const QString tx = createdTransaction();
        auto s = service(50ms);
        Events events;
        events.watch(*s);
        s->startAutoCheck(tx, events.callback(QStringLiteral("result")));
        QTRY_VERIFY(checks(tx) >= 3);
        if (dispose)
            s->dispose();
        else
            s->stopAutoCheck();
        settle(*s);
        const int sent = checks(tx);
        // 300 ms is six 50 ms periods without a new check.
        QTest::qWait(300);
        QCOMPARE(checks(tx), sent);
        QCOMPARE(s->isPolling(), polling);
        QVERIFY(s->pollTimer() == nullptr);
        // Stopping once more (idle, or with the listeners released) tells nobody.
        s->stopAutoCheck();
        QCOMPARE(events.seen, seen);
    }

    void newPollReplacesRunningOne()
    {
        const QString first = createdTransaction();
        const QString second = createdTransaction();
        auto s = service(50ms);
        Events events;
        events.watch(*s);
        s->startAutoCheck(first, events.callback(QStringLiteral("first")));
        QTRY_VERIFY(checks(first) >= 2);
        // Lets the first poll's last check finish so none is in flight when the second starts.
        settle(*s);
        s->startAutoCheck(second, events.callback(QStringLiteral("second")));
        // Starting the second poll ends the first, which emits "idle" before the new "polling".
        QCOMPARE(events.seen, QStringList({"polling", "idle", "polling"}));
        const int firstSent = checks(first);
        QTRY_VERIFY(checks(second) >= 3);
        // The first transaction gets no more checks.
        QCOMPARE(checks(first), firstSent);
        s->stopAutoCheck();
        settle(*s);
    }

    // A status answer slower than the 2 s period: the ticks in between send nothing.
    void oneStatusRequestAtATime()
    {
        const QString tx = createdTransaction();
        // A 4.5 s answer spans two 2 s ticks.
        m_peer.setAnswerDelay(QStringLiteral("checkPlategaPayment"), 4500ms);
        auto s = service();
        Events events;
        s->startAutoCheck(tx, events.callback(QStringLiteral("result")));
        QVERIFY(s->isChecking());
        QTRY_COMPARE(m_peer.pending(QStringLiteral("checkPlategaPayment")), 1);
        // Two ticks pass while the first answer is on its way.
        QTRY_COMPARE_WITH_TIMEOUT(m_peer.pending(QStringLiteral("checkPlategaPayment")), 0, 10000);
        // The ticks during the slow answer sent nothing.
        QCOMPARE(checks(tx), 1);
        // The next check goes out on a tick after the answer arrives.
        QTRY_COMPARE_WITH_TIMEOUT(checks(tx), 2, 5000);
        QCOMPARE(m_peer.pending(QStringLiteral("checkPlategaPayment")), 1);
        s->stopAutoCheck();
        settle(*s);
        // Stopping sends nothing more; settle only lets the pending check finish.
        QCOMPARE(checks(tx), 2);
    }

    // A confirmation that was on its way when the poll was stopped still reaches its own
    // callback, and leaves the poll started after it running.
    void lateConfirmationOfStoppedPoll()
    {
        const QString first = createdTransaction();
        const QString second = createdTransaction();
        // The first transaction is already paid, so its first check answers true.
        m_peer.markPaid(first);
        // The 300 ms delay keeps that check out while the poll is stopped and replaced.
        m_peer.setAnswerDelay(QStringLiteral("checkPlategaPayment"), 300ms);
        auto s = service(50ms);
        Events events;
        events.watch(*s);
        s->startAutoCheck(first, events.callback(QStringLiteral("first")));
        QVERIFY(s->isChecking());
        s->stopAutoCheck();
        s->startAutoCheck(second, events.callback(QStringLiteral("second")));
        QTRY_COMPARE(events.count("first:true"), 1);
        QVERIFY(s->isPolling());
        // "first:true" comes without an "idle", because the first poll is no longer the running
        // one.
        QCOMPARE(events.seen, QStringList({"polling", "idle", "polling", "first:true"}));
        m_peer.setAnswerDelay(QStringLiteral("checkPlategaPayment"), 0ms);
        QTRY_VERIFY(checks(second) >= 1);
        m_peer.markPaid(second);
        QTRY_COMPARE(events.count("second:true"), 1);
        // The second poll then ends normally: "idle" before its callback.
        QCOMPARE(events.seen, QStringList({"polling", "idle", "polling", "first:true", "idle", "second:true"}));
        settle(*s);
    }
};

QTEST_GUILESS_MAIN(TestPayments)
#include "test_payments.moc"

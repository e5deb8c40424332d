// The support chat against the real Firestore emulator and its rules (users own their
// chats; administrators, listed under "admins", read and answer all of them), signed in
// through the real Auth emulator.
#include "account_services/account_fixture.h"
#include "backend/firestore_values.h"
#include "core/log.h"
#include "services/chat_service.h"
#include "support/wait.h"

#include <QTest>

using namespace kivo;
using namespace kivo::test;
using namespace std::chrono_literals;

namespace {

const QByteArray kMachineId = "2b3c4d5e6f708192a3b4c5d6e7f8091a";

// Every list a stream delivered, and whether it ended.
template <typename Stream, typename Item>
struct Received {
    QList<QList<Item>> lists;
    bool finished = false;
    explicit Received(Stream *s)
    {
        // Connected with the stream as context, so the connection ends when the stream is
        // destroyed.
        QObject::connect(s, &Stream::delivered, s, [this](const QList<Item> &l) { lists << l; });
        // Connecting `ChatStream::finished` on a `Stream` pointer needs `Stream` to derive from
        // `ChatStream`.
        QObject::connect(s, &ChatStream::finished, s, [this] { finished = true; });
    }
    // Gives an empty list when nothing has been delivered yet.
    QList<Item> last() const { return lists.isEmpty() ? QList<Item>() : lists.last(); }
};
using Messages = Received<MessageStream, ChatMessage>;
using Chats = Received<ActiveChatsStream, UserChatSummary>;

QStringList texts(const QList<ChatMessage> &messages)
{
    QStringList out;
    for (const ChatMessage &m : messages)
        out << m.text;
    return out;
}

QStringList uids(const QList<UserChatSummary> &chats)
{
    QStringList out;
    for (const UserChatSummary &c : chats)
        out << c.uid;
    return out;
}

} // namespace

class TestChat : public QObject {
    Q_OBJECT
    AccountBackend m_backend;
    QTemporaryDir m_dir;
    TestAccount m_userA, m_userB, m_admin;
    std::unique_ptr<TestApp> m_appA, m_appB, m_appAdmin;

    std::unique_ptr<ChatService> chat(TestApp &app, std::chrono::milliseconds adminPause = 200ms)
    {
        // The admin pause defaults to 200 ms, so tests of the administrators' list do not wait the
        // service's usual pause between passes.
        return std::make_unique<ChatService>(m_backend.config(), app.auth.get(), nullptr, ChatService::kMessagePoll,
                                             adminPause);
    }
    static QString user(const TestAccount &a) { return QStringLiteral("users/") + a.uid; }
    static QString chatOf(const TestAccount &a) { return user(a) + QStringLiteral("/chat"); }
    QList<fs::Fields> storedMessages(const TestAccount &a) const
    {
        QList<fs::Fields> out;
        // Newest first, so index 0 is the latest message.
        for (const QJsonObject &d : m_backend.ownerList(chatOf(a), QStringLiteral("timestamp desc")))
            out << fs::Fields(d.value("fields").toObject());
        return out;
    }
    fs::Fields userFields(const TestAccount &a) const
    {
        return fs::Fields(m_backend.ownerGet(user(a))->value("fields").toObject());
    }
    void seedMessage(const TestAccount &a, const QString &text, const QDateTime &at, bool isAdmin = false)
    {
        QVERIFY(m_backend.ownerCreate(chatOf(a), {{"text", fs::stringValue(text)},
                                                  {"senderId", fs::stringValue(a.uid)},
                                                  {"timestamp", fs::timestampValue(at)},
                                                  {"isAdmin", fs::booleanValue(isAdmin)}}));
    }
    // Counts query POSTs through the relay, which is how list reads are seen.
    int queries() const { return m_backend.dbRelay.count(QStringLiteral(":runQuery"), "POST"); }

private Q_SLOTS:
    void initTestCase()
    {
        Log::setConsoleEnabled(false);
        QString error;
        QVERIFY2(m_backend.start(&error), qPrintable(error));
        m_userA = m_backend.signUp();
        m_userB = m_backend.signUp();
        m_admin = m_backend.signUp();
        m_backend.makeAdmin(m_admin.uid);
        const QString machineId = writeMachineId(m_dir, "machine-id", kMachineId);
        m_appA = std::make_unique<TestApp>(m_backend.config(), machineId);
        m_appB = std::make_unique<TestApp>(m_backend.config(), machineId);
        m_appAdmin = std::make_unique<TestApp>(m_backend.config(), machineId);
        QVERIFY(m_appA->signIn(m_userA));
        QVERIFY(m_appB->signIn(m_userB));
        QVERIFY(m_appAdmin->signIn(m_admin));
        QVERIFY(m_appAdmin->auth->isAdmin());
        QVERIFY(!m_appA->auth->isAdmin());
        // Only user A gets an email field. User B has none, and the administrators' list shows B
        // as "No Email".
        QVERIFY(m_backend.ownerUpdate(user(m_userA), {{"email", fs::stringValue(m_userA.email)}}));
    }

    void init()
    {
        // Each test starts with empty chats for A and B and with their unread flags false.
        for (const TestAccount *a : {&m_userA, &m_userB}) {
            for (const QJsonObject &d : m_backend.ownerList(chatOf(*a)))
                QVERIFY(m_backend.ownerDelete(chatOf(*a) + '/' + d.value("name").toString().section('/', -1)));
            QVERIFY(m_backend.ownerUpdate(user(*a), {{"hasUnreadMessages", fs::booleanValue(false)}}));
        }
        m_backend.dbRelay.clearFaults();
        m_backend.dbRelay.clearRequests();
        Log::clear();
    }

    void cleanupTestCase()
    {
        m_appA.reset();
        m_appB.reset();
        m_appAdmin.reset();
    }

    void sendTrimmedAndCut_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("stored"); // empty: nothing is sent
        // 1998 `x`s plus `ё` and `z` make 2000 UTF-16 units. The non-Latin character at the end
        // shows whether the cut keeps it.
        const QString k2000 = QString(1998, QLatin1Char('x')) + QStringLiteral("ёz");
        QTest::newRow("surrounding blanks") << QStringLiteral(" \n Hello, support!\t ") << QStringLiteral("Hello, support!");
        QTest::newRow("2000 stays whole") << k2000 << k2000;
        // 2001 units are cut to the first 2000.
        QTest::newRow("2001 loses its last") << k2000 + QStringLiteral("!") << k2000;
        QTest::newRow("2500 keeps its first 2000") << k2000 + QString(500, QLatin1Char('y')) << k2000;
        // Text of blanks only trims to nothing, so nothing is sent.
        QTest::newRow("blanks only") << QStringLiteral(" \t\n  ") << QString();
    }
    void sendTrimmedAndCut()
    {
        QFETCH(QString, text);
        QFETCH(QString, stored);
        auto s = chat(*m_appA);
        const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-5);
        const bool sent = wait(s->sendMessage(text));
        QCOMPARE(sent, !stored.isEmpty());
        const QList<fs::Fields> messages = storedMessages(m_userA);
        if (stored.isEmpty()) {
            QCOMPARE(messages.size(), 0);
            // Nothing at all reaches the database for an empty message.
            QCOMPARE(m_backend.dbRelay.requests().size(), 0);
            QCOMPARE(userFields(m_userA).boolean("hasUnreadMessages"), std::optional<bool>(false));
            return;
        }
        QCOMPARE(messages.size(), 1);
        QCOMPARE(*messages[0].string("text"), stored);
        QCOMPARE(*messages[0].string("senderId"), m_userA.uid);
        QCOMPARE(*messages[0].boolean("isAdmin"), false);
        QVERIFY(*messages[0].timestamp("timestamp") >= before);
        const fs::Fields u = userFields(m_userA);
        // A stored message sets the user's unread flag and `lastMessageAt`.
        QCOMPARE(u.boolean("hasUnreadMessages"), std::optional<bool>(true));
        QVERIFY(*u.timestamp("lastMessageAt") >= before);
        // The rest of the user document stays.
        QCOMPARE(*u.string("email"), m_userA.email);
    }

    // The open chat is read again every 3 s, so a new answer shows without a new call.
    void pollShowsNewMessages()
    {
        const QDateTime t0 = QDateTime::currentDateTimeUtc().addSecs(-60);
        seedMessage(m_userA, "first", t0);
        seedMessage(m_userA, "second", t0.addSecs(10));
        auto s = chat(*m_appA);
        const auto stream = s->getMessages();
        Messages got(stream.get());
        // The poll interval is 3000 ms.
        QCOMPARE(s->pollTimer()->interval(), 3000);
        QTRY_COMPARE(got.lists.size(), 1);
        QCOMPARE(texts(got.last()), QStringList({"second", "first"}));
        seedMessage(m_userA, "an answer", t0.addSecs(20), true);
        // The 8 s timeout covers two poll ticks. The answer must arrive through polling, since
        // nothing else asks for it.
        QTRY_COMPARE_WITH_TIMEOUT(texts(got.last()), QStringList({"an answer", "second", "first"}), 8000);
        QVERIFY(got.last()[0].isAdmin);
        QVERIFY(!got.last()[1].isAdmin);
        // The time stamp equals the seeded one, and it comes back in local time.
        QCOMPARE(got.last()[0].timestamp, t0.addSecs(20));
        QCOMPARE(got.last()[0].timestamp.timeSpec(), Qt::LocalTime);
        QVERIFY(!got.finished);
        // Disposing the service finishes its open stream.
        s->dispose();
        QVERIFY(got.finished);
    }

    void emptyChatAndDefaults()
    {
        auto s = chat(*m_appA);
        const auto stream = s->getMessages();
        Messages got(stream.get());
        QTRY_COMPARE(got.lists.size(), 1);
        QVERIFY(got.last().isEmpty());
        // A message without text or administrator mark, and a time stamp of another kind (the
        // database leaves documents without the ordering field out of an ordered list).
        QVERIFY(m_backend.ownerCreate(chatOf(m_userA), {{"senderId", fs::stringValue(m_userA.uid)},
                                                        {"timestamp", fs::stringValue("yesterday")}}));
        const QDateTime readFrom = QDateTime::currentDateTime();
        QTRY_COMPARE_WITH_TIMEOUT(got.last().size(), 1, 8000);
        const ChatMessage m = got.last()[0];
        QCOMPARE(m.text, QString());
        QVERIFY(!m.isAdmin);
        // The test expects such a message still to be listed, with the time of reading as its time
        // stamp.
        QVERIFY(m.timestamp >= readFrom && m.timestamp <= QDateTime::currentDateTime());
        s->dispose();
    }

    // Only administrators read other users' chats, and only they write as administrators.
    void usersStayInTheirOwnChat()
    {
        const QDateTime t0 = QDateTime::currentDateTimeUtc().addSecs(-60);
        seedMessage(m_userA, "mine", t0);
        seedMessage(m_userB, "theirs", t0);
        auto s = chat(*m_appA);
        // A user who asks for another user's chat gets their own chat instead.
        const auto stream = s->getMessages(m_userB.uid);
        Messages got(stream.get());
        QTRY_COMPARE(got.lists.size(), 1);
        QCOMPARE(texts(got.last()), QStringList({"mine"}));

        // Sending as administrator into B's chat lands in A's own chat, marked not administrator.
        wait(s->sendMessage(QStringLiteral("let me in"), true, m_userB.uid));
        QCOMPARE(storedMessages(m_userB).size(), 1);
        const QList<fs::Fields> mine = storedMessages(m_userA);
        QCOMPARE(mine.size(), 2);
        QCOMPARE(*mine[0].string("text"), QStringLiteral("let me in"));
        QCOMPARE(*mine[0].boolean("isAdmin"), false);
        QCOMPARE(userFields(m_userA).boolean("hasUnreadMessages"), std::optional<bool>(true));
        QCOMPARE(userFields(m_userB).boolean("hasUnreadMessages"), std::optional<bool>(false));
        // The sent message shows before the next tick.
        QTRY_COMPARE_WITH_TIMEOUT(got.last().size(), 2, 2500);

        // Closing someone else's chat sends nothing.
        QVERIFY(m_backend.ownerUpdate(user(m_userB), {{"hasUnreadMessages", fs::booleanValue(true)}}));
        m_backend.dbRelay.clearRequests();
        wait(s->closeChat(m_userB.uid));
        // Closing B's chat made no PATCH, so B's unread flag stays true.
        QCOMPARE(m_backend.dbRelay.count(QString(), "PATCH"), 0);
        QCOMPARE(userFields(m_userB).boolean("hasUnreadMessages"), std::optional<bool>(true));
        wait(s->closeChat(m_userA.uid));
        // Closing one's own chat clears the unread flag.
        QCOMPARE(userFields(m_userA).boolean("hasUnreadMessages"), std::optional<bool>(false));
        s->dispose();
    }

    void newCallEndsThePreviousStream()
    {
        seedMessage(m_userA, "hello", QDateTime::currentDateTimeUtc());
        auto s = chat(*m_appA);
        const auto first = s->getMessages();
        Messages gotFirst(first.get());
        QTRY_COMPARE(gotFirst.lists.size(), 1);
        // A second `getMessages` closes and finishes the first stream.
        const auto second = s->getMessages();
        Messages gotSecond(second.get());
        QVERIFY(gotFirst.finished);
        QVERIFY(first->isClosed());
        QTRY_COMPARE(gotSecond.lists.size(), 1);
        // The first stream gets no further lists after it is closed.
        QCOMPARE(gotFirst.lists.size(), 1);
        s->dispose();
    }

    // The administrators' list: users who wrote and got no answer yet, read again 5 s
    // (here 200 ms) after each pass; an answer or closing the chat takes a user off it.
    void administratorsListAnswerAndClose()
    {
        auto user = chat(*m_appA);
        auto admin = chat(*m_appAdmin);
        // B is marked unread without any messages, so the list holds both A and B.
        QVERIFY(m_backend.ownerUpdate(QStringLiteral("users/") + m_userB.uid,
                                      {{"hasUnreadMessages", fs::booleanValue(true)}}));
        wait(user->sendMessage(QStringLiteral("My connection drops")));

        const auto list = admin->getAllActiveChats();
        Chats got(list.get());
        QTRY_VERIFY_WITH_TIMEOUT(!got.lists.isEmpty(), 5000);
        const QStringList listed = uids(got.last());
        // Compared as sets, because the order of the list is not checked.
        QCOMPARE(QSet<QString>(listed.begin(), listed.end()), QSet<QString>({m_userA.uid, m_userB.uid}));
        for (const UserChatSummary &c : got.last()) {
            if (c.uid == m_userA.uid) {
                QCOMPARE(c.email, m_userA.email);
                // A has a stored referral code, so it is not shown as "Unknown".
                QVERIFY(c.referralCode != QStringLiteral("Unknown"));
            } else {
                QCOMPARE(c.email, QStringLiteral("No Email"));
            }
        }

        // The administrator reads the user's chat and answers it.
        const auto messages = admin->getMessages(m_userA.uid);
        Messages read(messages.get());
        QTRY_COMPARE(texts(read.last()), QStringList({"My connection drops"}));
        wait(admin->sendMessage(QStringLiteral("Try another server"), true, m_userA.uid));
        const QList<fs::Fields> stored = storedMessages(m_userA);
        QCOMPARE(stored.size(), 2);
        QCOMPARE(*stored[0].string("senderId"), m_admin.uid);
        QCOMPARE(*stored[0].boolean("isAdmin"), true);
        QCOMPARE(userFields(m_userA).boolean("hasUnreadMessages"), std::optional<bool>(false));
        // Waits for a pass made after the answer. In that pass only B remains.
        int passes = got.lists.size();
        QTRY_VERIFY_WITH_TIMEOUT(got.lists.size() > passes && uids(got.last()) == QStringList({m_userB.uid}), 5000);

        // Closing the chat takes the user off the list too.
        wait(admin->closeChat(m_userB.uid));
        passes = got.lists.size();
        // After `closeChat` a later pass lists nobody.
        QTRY_VERIFY_WITH_TIMEOUT(got.lists.size() > passes && got.last().isEmpty(), 5000);
        QVERIFY(!got.finished);
        admin->dispose();
        user->dispose();
    }

    // Nobody can receive what a dropped list would find: its passes end.
    void droppedListStopsPolling()
    {
        // With a 100 ms pause, passes come quickly.
        auto admin = chat(*m_appAdmin, 100ms);
        auto list = admin->getAllActiveChats();
        Chats got(list.get());
        // At least two lists arrive, which shows the passes repeat.
        QTRY_VERIFY_WITH_TIMEOUT(got.lists.size() >= 2, 5000);
        list.reset();
        // The 400 ms wait lets a pass already under way end. The next 500 ms must then bring no
        // new query.
        QTest::qWait(400);
        const int sent = queries();
        QTest::qWait(500);
        QCOMPARE(queries(), sent);
    }

    void usersGetNoActiveChats()
    {
        auto s = chat(*m_appA);
        const auto list = s->getAllActiveChats();
        Chats got(list.get());
        // A non-administrator gets one empty list, and then the stream finishes without any query.
        QTRY_VERIFY(got.finished);
        QCOMPARE(got.lists.size(), 1);
        QVERIFY(got.lists[0].isEmpty());
        QCOMPARE(queries(), 0);
    }

    void failedSendIsLogged()
    {
        // The relay answers 500 to every request whose path contains `/chat`.
        m_backend.dbRelay.respond(QStringLiteral("/chat"), 500, R"({"error":{"code":500,"status":"INTERNAL"}})");
        auto s = chat(*m_appA);
        QVERIFY(!wait(s->sendMessage(QStringLiteral("hello?"))));
        QCOMPARE(Log::lines().filter(QStringLiteral("ChatService: Send error")).size(), 1);
        // The user document is left as it was.
        QCOMPARE(m_backend.dbRelay.count(QString(), "PATCH"), 0);
        QCOMPARE(userFields(m_userA).boolean("hasUnreadMessages"), std::optional<bool>(false));
    }

    // The message is in the chat even when marking it unread fails: sending it again
    // would show it twice, so it counts as stored.
    void storedThoughTheMarkFails()
    {
        FaultRelay::Fault f;
        // The fault hits only PATCH requests on A's user document, so the message itself is still
        // stored.
        f.pathContains = QStringLiteral("/users/") + m_userA.uid;
        f.method = "PATCH";
        f.action = FaultRelay::Action::Respond;
        f.status = 500;
        f.body = R"({"error":{"code":500,"status":"INTERNAL"}})";
        m_backend.dbRelay.addFault(f);
        auto s = chat(*m_appA);
        // The send still reports success, and the failure only goes to the log.
        QVERIFY(wait(s->sendMessage(QStringLiteral("once only"))));
        QCOMPARE(storedMessages(m_userA).size(), 1);
        QCOMPARE(Log::lines().filter(QStringLiteral("ChatService: Send error")).size(), 1);
    }

    void nobodySignedIn()
    {
        // A guest app that never signs in. Its streams each deliver one empty list and finish, and
        // the send fails, all without a single request.
        TestApp guest(m_backend.config(), m_dir.filePath("machine-id"));
        auto s = chat(guest);
        m_backend.dbRelay.clearRequests();
        const auto messages = s->getMessages();
        Messages got(messages.get());
        const auto list = s->getAllActiveChats();
        Chats chats(list.get());
        QVERIFY(!wait(s->sendMessage(QStringLiteral("anyone?"))));
        QTRY_VERIFY(got.finished && chats.finished);
        QCOMPARE(got.lists.size(), 1);
        QVERIFY(got.lists[0].isEmpty());
        QCOMPARE(chats.lists.size(), 1);
        QVERIFY(chats.lists[0].isEmpty());
        QCOMPARE(m_backend.dbRelay.requests().size(), 0);
    }
};

QTEST_GUILESS_MAIN(TestChat)
#include "test_chat.moc"

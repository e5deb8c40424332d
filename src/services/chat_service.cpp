/*
 * Implements the support chat by polling the document database's REST interface through
 * SignedInClient, which hands a client and a token to each request lambda. getMessages() returns a
 * MessageStream and keeps only a weak reference to it. A QTimer re-runs fetchMessagesNow() every
 * m_messagePoll, and each fetch checks that the stream is still held and open, both before it asks
 * for a token and again once the token has come. getAllActiveChats() runs its own loop of
 * unread-chat queries for each stream, until that stream is released or closed. A change of the
 * signed-in uid stops the timer and closes every open stream, so lists read for one account never
 * reach the next.
 */
#include "services/chat_service.h"

#include "backend/firestore_values.h"
#include "core/async.h"
#include "core/failures.h"
#include "core/log.h"
#include "services/auth_service.h"

#include <QDateTime>

namespace kivo {

namespace {

// Messages are a subcollection under the owner's user document.
QStringList chatPath(const QString &uid)
{
    return {QStringLiteral("users"), uid, QStringLiteral("chat")};
}

// Missing fields fall back: empty text, isAdmin false, and the current local time when there is no
// "timestamp".
ChatMessage messageFrom(const fs::Document &doc)
{
    const fs::Fields fields = doc.fields();
    ChatMessage m;
    m.text = fields.string(QStringLiteral("text")).value_or(QString());
    const auto timestamp = fields.timestamp(QStringLiteral("timestamp"));
    m.timestamp = timestamp ? timestamp->toLocalTime() : QDateTime::currentDateTime();
    m.isAdmin = fields.boolean(QStringLiteral("isAdmin")).value_or(false);
    return m;
}

// Placeholder texts stand in for missing fields, so every row of the administrators' list has
// something to show.
UserChatSummary summaryFrom(const fs::Document &doc)
{
    const fs::Fields fields = doc.fields();
    UserChatSummary s;
    s.uid = doc.id();
    s.email = fields.string(QStringLiteral("email")).value_or(QStringLiteral("No Email"));
    s.referralCode = fields.string(QStringLiteral("referralCode")).value_or(QStringLiteral("Unknown"));
    return s;
}

// A structured query for users whose "hasUnreadMessages" equals true. It sets no order and no
// limit.
QJsonObject unreadQuery()
{
    return QJsonObject{
        {QStringLiteral("from"), QJsonArray{QJsonObject{{QStringLiteral("collectionId"), QStringLiteral("users")}}}},
        {QStringLiteral("where"),
         QJsonObject{{QStringLiteral("fieldFilter"),
                      QJsonObject{{QStringLiteral("field"),
                                   QJsonObject{{QStringLiteral("fieldPath"), QStringLiteral("hasUnreadMessages")}}},
                                  {QStringLiteral("op"), QStringLiteral("EQUAL")},
                                  {QStringLiteral("value"), fs::booleanValue(true)}}}}},
    };
}

} // namespace

// A stream that delivers one empty list and ends, once the caller has had a chance to connect.
template <typename Stream>
std::shared_ptr<Stream> ChatService::emptyStream()
{
    // The timer takes the stream as its context. If the caller drops the stream before the event
    // loop runs, the stream is destroyed and the single shot never fires.
    auto stream = std::make_shared<Stream>();
    Stream *s = stream.get();
    QTimer::singleShot(0, s, [s] {
        s->deliver({});
        s->close();
    });
    return stream;
}

void ChatStream::close()
{
    // Closing is idempotent: finished() is emitted only once.
    if (m_closed)
        return;
    m_closed = true;
    Q_EMIT finished();
}

void MessageStream::deliver(const QList<ChatMessage> &messages)
{
    // A list that arrives after close, for example from a fetch that resolved late, is dropped.
    if (!isClosed())
        Q_EMIT delivered(messages);
}

void ActiveChatsStream::deliver(const QList<UserChatSummary> &chats)
{
    if (!isClosed())
        Q_EMIT delivered(chats);
}

ChatService::ChatService(const AppConfig &config, AuthService *auth, QObject *parent,
                         std::chrono::milliseconds messagePoll, std::chrono::milliseconds adminListPause)
    : QObject(parent), m_rest(config), m_auth(auth), m_requests(auth, this), m_messagePoll(messagePoll),
      m_adminListPause(adminListPause), m_account(auth->uid())
{
    connect(m_auth, &AuthService::changed, this, &ChatService::onAccountChanged);
}

ChatService::~ChatService()
{
    if (const auto stream = m_messagesController.lock())
        stream->close();
}

void ChatService::onAccountChanged()
{
    // The uid is an optional, so a sign-out (no uid) counts as a change. Any changed() that leaves
    // the uid as it was does nothing.
    const std::optional<QString> account = m_auth->uid();
    if (account == m_account)
        return;
    m_account = account;
    // A chat read for the previous user must not be read with the new user's token, nor
    // shown to them.
    stopPollTimer();
    if (const auto stream = m_messagesController.lock())
        stream->close();
    // Closing a list makes its activeChatsPasses loop see open() as false, so the loop ends after
    // its current pass.
    for (const std::weak_ptr<ActiveChatsStream> &weak : std::as_const(m_activeLists)) {
        if (const auto list = weak.lock())
            list->close();
    }
    m_activeLists.clear();
}

std::shared_ptr<MessageStream> ChatService::getMessages(std::optional<QString> targetUid)
{
    const auto self = m_auth->uid();
    // The owner is targetUid when one is given, otherwise the signed-in user.
    std::optional<QString> owner = targetUid ? targetUid : self;
    if (!owner)
        return emptyStream<MessageStream>();
    // Only administrators read other users' chats.
    if (!m_auth->isAdmin() && targetUid != self && self)
        owner = self;
    // Only one message stream is polled at a time, and the one it replaces receives finished().
    if (const auto previous = m_messagesController.lock())
        previous->close();
    auto stream = std::make_shared<MessageStream>();
    m_messagesController = stream;
    // The screen let go of its stream: nobody would see what the next tick finds.
    connect(stream.get(), &QObject::destroyed, this, [this] {
        if (m_messagesController.expired())
            stopPollTimer();
    });
    startPolling(*owner);
    return stream;
}

void ChatService::stopPollTimer()
{
    if (!m_pollTimer)
        return;
    m_pollTimer->stop();
    m_pollTimer->deleteLater();
    m_pollTimer = nullptr;
}

void ChatService::startPolling(const QString &uid)
{
    stopPollTimer();
    // The first fetch starts at once, so the screen does not wait a whole period for its first
    // list.
    spawn(this, [&] { return fetchMessagesNow(uid); }, QStringLiteral("ChatService: fetch"));
    m_pollTimer = new QTimer(this);
    m_pollTimer->setInterval(m_messagePoll);
    // uid is captured by value because the timer outlives this call.
    connect(m_pollTimer, &QTimer::timeout, this, [this, uid] {
        spawn(this, [&] { return fetchMessagesNow(uid); }, QStringLiteral("ChatService: fetch"));
    });
    m_pollTimer->start();
}

QCoro::Task<> ChatService::fetchMessagesNow(QString uid)
{
    // Only noted, not held: a fetch in flight must not keep a released stream (and its
    // poll) alive.
    const std::weak_ptr<MessageStream> noted = m_messagesController;
    // A released or closed stream ends the fetch before any token is requested.
    if (const auto stream = noted.lock(); !stream || stream->isClosed())
        co_return;
    try {
        auto list = [this, uid, noted](HttpClient &client, QString token) {
            return listMessages(client, std::move(token), uid, noted);
        };
        const auto docs = co_await m_requests.send(list);
        // An empty result at either level means there is nothing to deliver. The inner one is
        // empty when listMessages skipped the request because the stream had ended.
        if (!docs || !*docs)
            co_return;
        QList<ChatMessage> messages;
        for (const fs::Document &doc : **docs)
            messages << messageFrom(doc);
        // The stream is locked again, because it may have been released during the request.
        if (const auto stream = noted.lock())
            stream->deliver(messages);
    } catch (const std::exception &) {
        // The screen keeps the last list it received.
    }
}

QCoro::Task<std::optional<QList<fs::Document>>> ChatService::listMessages(HttpClient &client, QString token,
                                                                         QString uid,
                                                                         std::weak_ptr<MessageStream> noted)
{
    // The screen may have gone while the token came.
    if (const auto stream = noted.lock(); !stream || stream->isClosed())
        co_return std::nullopt;
    // Newest first, which is the order MessageStream promises.
    const QString order = QStringLiteral("timestamp desc");
    co_return co_await m_rest.list(client, chatPath(uid), token, order);
}

QCoro::Task<bool> ChatService::sendMessage(QString text, bool asAdmin, std::optional<QString> targetUid)
{
    const auto writer = m_auth->uid();
    const QString trimmed = text.trimmed();
    // With nobody signed in, or text that is empty after trimming, no request is made.
    if (!writer || trimmed.isEmpty())
        co_return false;
    // For example, a 2500-unit text is stored as its first 2000 UTF-16 units.
    const QString body = trimmed.left(kMaxMessageLength);
    // asAdmin only counts for an administrator. Anyone else always writes into their own chat,
    // with isAdmin false.
    const bool adminMessage = asAdmin && m_auth->isAdmin();
    // An administrator who gives no targetUid writes into their own chat.
    const QString owner = adminMessage ? targetUid.value_or(*writer) : *writer;
    try {
        auto store = [this, owner, sender = *writer, body, adminMessage](HttpClient &client, QString token) {
            return storeMessage(client, std::move(token), owner, sender, body, adminMessage);
        };
        // When send returns nothing, the message counts as not stored.
        const std::optional<bool> stored = co_await m_requests.send(store);
        co_return stored.value_or(false);
    } catch (const std::exception &) {
        Log::line(QStringLiteral("ChatService: Send error"));
    }
    co_return false;
}

QCoro::Task<bool> ChatService::storeMessage(HttpClient &client, QString token, QString owner, QString writer,
                                            QString body, bool adminMessage)
{
    // Bodies are built outside the co_await: GCC 12 rejects string literals in its temporaries.
    const QJsonObject message{{QStringLiteral("text"), fs::stringValue(body)},
                              {QStringLiteral("senderId"), fs::stringValue(writer)},
                              {QStringLiteral("timestamp"), fs::timestampValue(fs::now())},
                              {QStringLiteral("isAdmin"), fs::booleanValue(adminMessage)}};
    co_await m_rest.create(client, chatPath(owner), token, message);
    // From here on the message is in the chat: sending it again would show it twice.
    try {
        // A user's message marks the chat as waiting for an answer. An administrator's reply
        // clears the mark, which takes the chat off the active list.
        const QJsonObject unread{{QStringLiteral("hasUnreadMessages"), fs::booleanValue(!adminMessage)},
                                 {QStringLiteral("lastMessageAt"), fs::timestampValue(fs::now())}};
        // The mask limits the update to these two fields, so the rest of the user document is
        // kept.
        const QStringList mask{QStringLiteral("hasUnreadMessages"), QStringLiteral("lastMessageAt")};
        const QStringList userPath{QStringLiteral("users"), owner};
        co_await m_rest.update(client, userPath, token, unread, mask);
        // The new message shows before the next tick.
        spawn(this, [&] { return fetchMessagesNow(owner); }, QStringLiteral("ChatService: fetch"));
    } catch (const std::exception &) {
        Log::line(QStringLiteral("ChatService: Send error"));
    }
    // The result is true even when the mark failed, because the message itself is already stored.
    co_return true;
}

QCoro::Task<> ChatService::closeChat(QString uid)
{
    // A non-administrator may only mark their own chat; any other uid returns silently.
    if (!m_auth->isAdmin() && m_auth->uid() != uid)
        co_return;
    const QJsonObject read{{QStringLiteral("hasUnreadMessages"), fs::booleanValue(false)}};
    const QStringList mask{QStringLiteral("hasUnreadMessages")};
    const QStringList userPath{QStringLiteral("users"), uid};
    try {
        auto markRead = [this, userPath, read, mask](HttpClient &client, QString token) {
            return m_rest.update(client, userPath, std::move(token), read, mask);
        };
        co_await m_requests.send(markRead);
    } catch (const std::exception &) {
    }
}

std::shared_ptr<ActiveChatsStream> ChatService::getAllActiveChats()
{
    // A non-administrator receives one empty list and then finished().
    if (!m_auth->isAdmin())
        return emptyStream<ActiveChatsStream>();
    auto stream = std::make_shared<ActiveChatsStream>();
    std::weak_ptr<ActiveChatsStream> weak = stream;
    // Expired entries are pruned here, so the list does not grow with every call.
    m_activeLists.removeIf([](const std::weak_ptr<ActiveChatsStream> &w) { return w.expired(); });
    m_activeLists << weak;
    // The first pass starts once the caller has connected to the stream.
    QTimer::singleShot(0, this, [this, weak] {
        spawn(this, [&] { return activeChatsPasses(weak); }, QStringLiteral("ChatService: active chats"));
    });
    return stream;
}

QCoro::Task<> ChatService::activeChatsPasses(std::weak_ptr<ActiveChatsStream> stream)
{
    // end() closes the stream if anyone still holds it, which gives that holder finished().
    const auto end = [&stream] {
        if (auto s = stream.lock())
            s->close();
    };
    // Administrator status is checked only once, before the first pass.
    if (!m_auth->isAdmin()) {
        end();
        co_return;
    }
    const QJsonObject query = unreadQuery();
    // Nobody holds the stream any more, or it was ended at a change of user: nobody could
    // receive what the next pass finds.
    const auto open = [&stream] {
        const auto s = stream.lock();
        return s && !s->isClosed();
    };
    while (open()) {
        try {
            auto unread = [this, query, stream](HttpClient &client, QString token) {
                return queryActiveChats(client, std::move(token), query, stream);
            };
            const auto docs = co_await m_requests.send(unread);
            // An empty answer from send ends the passes.
            if (!docs)
                break;
            // The inner result is empty when the query was skipped because the stream had ended.
            // The loop condition then stops the passes.
            if (*docs) {
                QList<UserChatSummary> chats;
                for (const fs::Document &doc : **docs)
                    chats << summaryFrom(doc);
                const auto s = stream.lock();
                // Nobody holds the stream any more, so the loop returns without closing it.
                if (!s)
                    co_return;
                s->deliver(chats);
            }
        } catch (const std::exception &) {
        }
        // The pause follows every pass, including failed ones, which are retried then; the default
        // is 5000 ms.
        co_await sleepFor(this, m_adminListPause);
    }
    end();
}

QCoro::Task<std::optional<QList<fs::Document>>> ChatService::queryActiveChats(HttpClient &client, QString token,
                                                                             QJsonObject query,
                                                                             std::weak_ptr<ActiveChatsStream> stream)
{
    // Ended while the token came.
    if (const auto s = stream.lock(); !s || s->isClosed())
        co_return std::nullopt;
    co_return co_await m_rest.runQuery(client, token, query);
}

void ChatService::dispose()
{
    // This stops the message poll, ends its stream and detaches every receiver of changed().
    // Administrators' lists are left to their own loops.
    stopPollTimer();
    if (const auto stream = m_messagesController.lock())
        stream->close();
    disconnect(this, &ChatService::changed, nullptr, nullptr);
}

} // namespace kivo

#pragma once

#include "backend/firestore_rest.h"
#include "backend/signed_in_client.h"
#include "core/app_config.h"
#include "models/models.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <memory>
#include <optional>

namespace kivo {

class AuthService;

// Lists handed to one screen: each new list arrives through delivered(), finished()
// comes once when no more will come.
class ChatStream : public QObject {
    Q_OBJECT
public:
    bool isClosed() const { return m_closed; }

Q_SIGNALS:
    void finished();

protected:
    friend class ChatService;
    void close();

private:
    bool m_closed = false;
};

// The open chat's messages, newest first.
class MessageStream : public ChatStream {
    Q_OBJECT
Q_SIGNALS:
    void delivered(const QList<kivo::ChatMessage> &messages);

private:
    friend class ChatService;
    void deliver(const QList<ChatMessage> &messages);
};

// The administrators' list of users with unread messages. It polls for as long as
// somebody holds it: dropping the last reference ends it.
class ActiveChatsStream : public ChatStream {
    Q_OBJECT
Q_SIGNALS:
    void delivered(const QList<kivo::UserChatSummary> &chats);

private:
    friend class ChatService;
    void deliver(const QList<UserChatSummary> &chats);
};

// The support chat between a user and the administrators, over the document database's
// REST interface: "users/<uid>/chat" holds the messages, the user document's
// "hasUnreadMessages" marks chats that wait for an answer. The screens are kept up to
// date by polling.
class ChatService : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kMessagePoll{3000};
    static constexpr std::chrono::milliseconds kAdminListPause{5000};
    static constexpr int kMaxMessageLength = 2000;

    ChatService(const AppConfig &config, AuthService *auth, QObject *parent = nullptr,
                std::chrono::milliseconds messagePoll = kMessagePoll,
                std::chrono::milliseconds adminListPause = kAdminListPause);
    ~ChatService() override;

    // The chat of `targetUid` (administrators only; others always get their own), or of
    // the signed-in user. Polls it while somebody holds the stream, until the next call
    // (whose stream replaces this one) or until the signed-in user changes.
    std::shared_ptr<MessageStream> getMessages(std::optional<QString> targetUid = std::nullopt);
    // Writes one message (trimmed, at most 2000 UTF-16 units); never fails. True when the
    // message was stored, so that a screen can keep the text of one that was not.
    QCoro::Task<bool> sendMessage(QString text, bool asAdmin = false,
                                  std::optional<QString> targetUid = std::nullopt);
    // Marks that user's chat as read; never fails.
    QCoro::Task<> closeChat(QString uid);
    // For an administrator, the users with unread messages, again 5 s after each pass
    // while somebody holds the stream and the same user is signed in; for anyone else one
    // empty list.
    std::shared_ptr<ActiveChatsStream> getAllActiveChats();
    void dispose();

    // The message poll's timer; null before the first getMessages().
    const QTimer *pollTimer() const { return m_pollTimer; }

Q_SIGNALS:
    void changed();

private:
    template <typename Stream>
    static std::shared_ptr<Stream> emptyStream();
    void startPolling(const QString &uid);
    QCoro::Task<> fetchMessagesNow(QString uid);
    QCoro::Task<std::optional<QList<fs::Document>>> listMessages(HttpClient &client, QString token, QString uid,
                                                                std::weak_ptr<MessageStream> noted);
    // Stores the message and marks the chat: true once the message is stored, whether or
    // not the mark could be set.
    QCoro::Task<bool> storeMessage(HttpClient &client, QString token, QString owner, QString writer, QString body,
                                   bool adminMessage);
    QCoro::Task<> activeChatsPasses(std::weak_ptr<ActiveChatsStream> stream);
    QCoro::Task<std::optional<QList<fs::Document>>> queryActiveChats(HttpClient &client, QString token,
                                                                    QJsonObject query,
                                                                    std::weak_ptr<ActiveChatsStream> stream);
    void stopPollTimer();
    // Another user (or nobody) is signed in: what was polled for the last one ends.
    void onAccountChanged();

    FirestoreRest m_rest;
    AuthService *m_auth;
    SignedInClient m_requests;
    std::chrono::milliseconds m_messagePoll;
    std::chrono::milliseconds m_adminListPause;
    // Held by the screen that asked for it: once it lets go, the poll stops.
    std::weak_ptr<MessageStream> m_messagesController;
    QList<std::weak_ptr<ActiveChatsStream>> m_activeLists;
    std::optional<QString> m_account;
    QTimer *m_pollTimer = nullptr;
};

} // namespace kivo

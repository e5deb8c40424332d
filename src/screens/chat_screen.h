#pragma once

#include "models/models.h"
#include "screens/screen_services.h"
#include "widgets/navigator.h"

#include <memory>
#include <optional>

namespace kivo {

class ChatInputBar;
class ChatMessageView;
class MessageStream;

// The signed-in user's support chat: their messages at the right, the administrators'
// answers at the left, newest at the bottom, kept up to date by the chat service's poll
// for as long as the screen is open. A guest sees that the chat needs an account.
class ChatScreen : public Page {
    Q_OBJECT
public:
    explicit ChatScreen(const ScreenServices &services, QWidget *parent = nullptr);
    ~ChatScreen() override;

    // Shows a list of the chat, newest first (each list the service delivers).
    void showMessages(const QList<ChatMessage> &newestFirst);

private:
    void retext();
    void attach();
    void onAccount();
    void send(const QString &text);

    ScreenServices m_services;
    ChatMessageView *m_messages;
    ChatInputBar *m_input;
    std::shared_ptr<MessageStream> m_stream;
    std::optional<QString> m_account;
    bool m_guest = false;
};

} // namespace kivo

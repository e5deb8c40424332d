#pragma once

#include "models/models.h"
#include "screens/screen_services.h"
#include "widgets/navigator.h"

#include <memory>

namespace kivo {

class ChatInputBar;
class ChatMessageView;
class IconButton;
class MessageStream;

// For the administrators: one user's chat, answered as administrator (the answers at the
// right), and closed with the check button. Its texts are Russian only.
class AdminChatDetailScreen : public Page {
    Q_OBJECT
public:
    AdminChatDetailScreen(const ScreenServices &services, const UserChatSummary &summary, QWidget *parent = nullptr);
    ~AdminChatDetailScreen() override;

    // Shows a list of the chat, newest first (each list the service delivers).
    void showMessages(const QList<ChatMessage> &newestFirst);
    const UserChatSummary &summary() const { return m_summary; }

private:
    void send(const QString &text);
    void closeChat();

    ScreenServices m_services;
    UserChatSummary m_summary;
    ChatMessageView *m_messages;
    ChatInputBar *m_input;
    IconButton *m_close;
    std::shared_ptr<MessageStream> m_stream;
};

} // namespace kivo

#pragma once

#include "models/models.h"
#include "screens/screen_services.h"
#include "widgets/navigator.h"

#include <QList>

#include <memory>

class QLabel;
class QStackedLayout;
class QVBoxLayout;

namespace kivo {

class ActiveChatsStream;

// For the administrators: the users whose chats wait for an answer, refreshed by the chat
// service's poll while the screen is open. A card opens that user's chat.
class AdminChatListScreen : public Page {
    Q_OBJECT
public:
    explicit AdminChatListScreen(const ScreenServices &services, QWidget *parent = nullptr);
    ~AdminChatListScreen() override;

    // Shows a list of open chats, in its order (each list the service delivers).
    void showChats(const QList<UserChatSummary> &chats);

private:
    void retext();
    void open(const UserChatSummary &summary);

    ScreenServices m_services;
    QStackedLayout *m_stack;
    QWidget *m_loading;
    QLabel *m_empty;
    QWidget *m_scroll;
    QVBoxLayout *m_column;
    QList<QWidget *> m_cards;
    QList<UserChatSummary> m_shown;
    bool m_hasList = false;
    std::shared_ptr<ActiveChatsStream> m_stream;
};

} // namespace kivo

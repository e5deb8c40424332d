/*
 * Connects the chat service to the chat widgets. The message view is filled from a message stream
 * the service hands out, and the input bar's send requests go to the service's sendMessage. The
 * screen remembers the account id and guest flag it last attached with. On an auth change it
 * restarts only when either of them differs: it clears the view, takes a new stream and re-sets
 * the texts. A guest gets no stream, a disabled input and a notice instead of messages.
 */
#include "screens/chat_screen.h"

#include "core/async.h"
#include "screens/chat_widgets.h"
#include "services/auth_service.h"
#include "services/chat_service.h"
#include "services/lang_service.h"

#include <QVBoxLayout>

namespace kivo {

namespace {

const BubbleStyle kUserBubbles{false, 16, true, true};

} // namespace

ChatScreen::ChatScreen(const ScreenServices &services, QWidget *parent) : Page(parent), m_services(services)
{
    setObjectName(QStringLiteral("chatScreen"));
    m_messages = new ChatMessageView(kUserBubbles, this);
    body()->addWidget(m_messages, 1);
    m_input = new ChatInputBar(ChatInputBar::Lines::many, this);
    body()->addWidget(m_input);
    connect(m_input, &ChatInputBar::sendRequested, this, &ChatScreen::send);
    connect(&m_services.lang, &LangService::changed, this, &ChatScreen::retext);
    connect(&m_services.auth, &AuthService::changed, this, &ChatScreen::onAccount);
    // These are recorded before attach, so a later auth signal restarts the chat only when one of
    // them really changed.
    m_account = m_services.auth.uid();
    m_guest = m_services.auth.isGuest();
    attach();
    retext();
}

void ChatScreen::attach()
{
    // The old stream is released first, for a guest too, so no delivery meant for a previous
    // account can reach the view.
    m_stream.reset();
    if (m_guest)
        return;
    m_stream = m_services.chat.getMessages();
    // Each list the stream delivers replaces the view's rows through showMessages.
    connect(m_stream.get(), &MessageStream::delivered, this, &ChatScreen::showMessages);
}

// Dropping the stream stops the service's poll of this chat.
ChatScreen::~ChatScreen() = default;

void ChatScreen::showMessages(const QList<ChatMessage> &newestFirst)
{
    m_messages->setMessages(newestFirst);
}

void ChatScreen::onAccount()
{
    // The service ends the chat's stream when another user signs in or the user signs
    // out: the previous user's messages go, and the new user's chat is asked for.
    const std::optional<QString> account = m_services.auth.uid();
    const bool guest = m_services.auth.isGuest();
    // Auth signals that change neither the uid nor the guest flag leave the stream and the shown
    // messages alone.
    if (account == m_account && guest == m_guest)
        return;
    m_account = account;
    m_guest = guest;
    // The view is cleared before a new stream is attached. Until that stream delivers, the view
    // shows an empty list, not the previous user's messages.
    m_messages->setMessages({});
    attach();
    // retext runs after setMessages. For a guest, its showNotice must be the last switch of the
    // view's page, so the notice stays on top rather than the empty list.
    retext();
}

void ChatScreen::retext()
{
    const LangService &l = m_services.lang;
    setTitle(pickText(l, QStringLiteral("Чат поддержки"), QStringLiteral("Support Chat")));
    m_input->setPlaceholder(pickText(l, QStringLiteral("Напишите сообщение..."), QStringLiteral("Type a message...")));
    // A guest's messages could not be stored: there is no chat without an account.
    m_input->setInputEnabled(!m_guest);
    if (m_guest) {
        m_messages->showNotice(QStringLiteral("lock_outline"),
                               pickText(l, QStringLiteral("Чат поддержки доступен только с аккаунтом. Войдите, чтобы "
                                                          "написать в поддержку."),
                                        QStringLiteral("Support chat needs an account. Sign in to write to support.")));
    }
}

void ChatScreen::send(const QString &text)
{
    // Copies and raw pointers are captured instead of this. The task runs on the input bar and
    // needs only the bar, the service and the two texts.
    ChatService *chat = &m_services.chat;
    ChatInputBar *bar = m_input;
    // The failure text is chosen when the message is sent. A language change during the send does
    // not alter it.
    const QString failed = pickText(m_services.lang,
                                    QStringLiteral("Сообщение не отправлено. Текст сохранён, попробуйте ещё раз."),
                                    QStringLiteral("Message not sent. Your text is kept: try again."));
    // bar->send locks the bar while the service works, then clears the field if the message was
    // stored or shows the failure text if it was not.
    spawn(bar, [chat, bar, text, failed] { return bar->send(chat->sendMessage(text), failed); },
          QStringLiteral("ChatScreen: send"));
}

} // namespace kivo

/*
 * Shows one user's chat to an administrator and sends the administrator's replies and the close
 * request through the chat service. The constructor asks the service for that user's message
 * stream and passes each delivered list to the bubble view. Replies go through the input bar,
 * which runs the send call and is given the text to show if it fails. Closing starts the service
 * call and leaves the screen at once, without waiting for the call to finish.
 */
#include "screens/admin_chat_detail_screen.h"

#include "core/async.h"
#include "screens/chat_widgets.h"
#include "services/chat_service.h"
#include "theme/app_theme.h"
#include "widgets/app_shell.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QVBoxLayout>

namespace kivo {

namespace {

// The administrators' answers are their own side; all corners round, no time.
const BubbleStyle kAdminBubbles{true, 12, false, false};
// Pixel width the e-mail is elided to, so a long address is cut with an ellipsis at the right.
constexpr int kTitleWidth = 260;

} // namespace

AdminChatDetailScreen::AdminChatDetailScreen(const ScreenServices &services, const UserChatSummary &summary,
                                             QWidget *parent)
    : Page(parent), m_services(services), m_summary(summary)
{
    setObjectName(QStringLiteral("adminChatDetailScreen"));
    // Two lines: the e-mail, and the uid small and muted below it.
    QFont emailFont = AppTheme::theme(true).appBarTitle;
    // Measured at 16 px, the same size the HTML below uses, so the elision matches the text as
    // drawn.
    emailFont.setPixelSize(16);
    const QString email = QFontMetrics(emailFont).elidedText(summary.email, Qt::ElideRight, kTitleWidth);
    // The title is given as HTML, so the e-mail and the uid are escaped; an address such as a<b>@x
    // would otherwise be read as markup.
    setTitle(QStringLiteral("<div style=\"font-size:16px\">%1</div>"
                            "<div style=\"font-size:12px; font-weight:normal; color:%2\">UID: %3</div>")
                 .arg(email.toHtmlEscaped(), QColor::fromRgb(Palette::secondaryText).name(),
                      summary.uid.toHtmlEscaped()));

    m_close = new IconButton(QStringLiteral("check_circle"), this);
    m_close->setObjectName(QStringLiteral("closeChatButton"));
    m_close->setToolTip(QStringLiteral("Закрыть чат"));
    QPalette cp = m_close->palette();
    cp.setColor(QPalette::WindowText, QColor::fromRgb(Palette::green));
    m_close->setPalette(cp);
    actions()->addWidget(m_close);
    connect(m_close, &IconButton::clicked, this, &AdminChatDetailScreen::closeChat);

    m_messages = new ChatMessageView(kAdminBubbles, this);
    body()->addWidget(m_messages, 1);
    m_input = new ChatInputBar(ChatInputBar::Lines::one, this);
    m_input->setPlaceholder(QStringLiteral("Ваш ответ..."));
    body()->addWidget(m_input);
    connect(m_input, &ChatInputBar::sendRequested, this, &AdminChatDetailScreen::send);

    m_stream = m_services.chat.getMessages(summary.uid);
    connect(m_stream.get(), &MessageStream::delivered, this, &AdminChatDetailScreen::showMessages);
}

// Dropping the stream stops the service's poll of this chat.
AdminChatDetailScreen::~AdminChatDetailScreen() = default;

void AdminChatDetailScreen::showMessages(const QList<ChatMessage> &newestFirst)
{
    m_messages->setMessages(newestFirst);
}

void AdminChatDetailScreen::send(const QString &text)
{
    // The lambda captures plain copies of the service, the bar, the text and the uid rather than
    // the screen itself.
    ChatService *chat = &m_services.chat;
    ChatInputBar *bar = m_input;
    const QString uid = m_summary.uid;
    spawn(bar,
          [chat, bar, text, uid] {
              return bar->send(chat->sendMessage(text, true, uid),
                               QStringLiteral("Ответ не отправлен. Текст сохранён, попробуйте ещё раз."));
          },
          QStringLiteral("AdminChatDetailScreen: send"));
}

void AdminChatDetailScreen::closeChat()
{
    ChatService *chat = &m_services.chat;
    const QString uid = m_summary.uid;
    // Runs on after the screen has gone.
    spawn(chat, [chat, uid] { return chat->closeChat(uid); }, QStringLiteral("AdminChatDetailScreen: close"));
    // When no shell is found the screen stays, but the close call has already been started.
    if (AppShell *shell = AppShell::of(this))
        shell->navigator()->pop();
}

} // namespace kivo

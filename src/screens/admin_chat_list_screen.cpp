/*
 * Lists, for administrators, the users with open chats as clickable cards and opens one user's
 * chat on a new screen. A stacked layout switches between a spinner, an empty-state label and the
 * scrolling card column. The chat service's stream delivers each list to showChats, which keeps
 * the cards it already has, adds or deletes cards to match the count and refills them in order.
 * retext redraws the last list when the language changes, because each card's profile line carries
 * language-dependent text.
 */
#include "screens/admin_chat_list_screen.h"

#include "screens/admin_chat_detail_screen.h"
#include "services/chat_service.h"
#include "services/lang_service.h"
#include "theme/app_theme.h"
#include "widgets/app_shell.h"
#include "widgets/card.h"
#include "widgets/elided_label.h"
#include "widgets/material_icon.h"
#include "widgets/scroll_view.h"
#include "widgets/spinner.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QStackedLayout>
#include <QVBoxLayout>

#include <functional>

namespace kivo {

namespace {

// A person on an accent circle.
class Avatar : public QWidget {
public:
    explicit Avatar(QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("chatAvatar"));
        // A fixed 40 px square, so the ellipse drawn over the whole rect is a circle.
        setFixedSize(40, 40);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor::fromRgb(Palette::primary));
        p.drawEllipse(rect());
        p.setFont(MaterialIcons::font(24));
        p.setPen(Qt::white);
        // The icon font's person glyph, drawn centred in white on the accent circle.
        p.drawText(rect(), Qt::AlignCenter, MaterialIcons::glyph(QStringLiteral("person")));
    }
};

// One open chat: avatar, e-mail, profile code and a chevron; the whole card opens it.
class ChatCard : public Card {
public:
    explicit ChatCard(QWidget *parent) : Card(parent)
    {
        setObjectName(QStringLiteral("adminChatCard"));
        setRadius(12);
        setCursor(Qt::PointingHandCursor);
        // Tab focus lets the card be reached from the keyboard and opened through keyPressEvent.
        setFocusPolicy(Qt::TabFocus);
        auto *row = new QHBoxLayout(this);
        row->setContentsMargins(16, 12, 12, 12);
        row->setSpacing(14);
        row->addWidget(new Avatar(this), 0, Qt::AlignVCenter);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(2);
        const Theme t = AppTheme::theme(true);
        m_email = new ElidedLabel(QString(), this);
        m_email->setObjectName(QStringLiteral("chatEmail"));
        QFont ef = t.font(TextRole::titleMedium);
        ef.setWeight(QFont::Bold);
        m_email->setFont(ef);
        texts->addWidget(m_email);
        m_profile = new ElidedLabel(QString(), this);
        m_profile->setObjectName(QStringLiteral("chatProfile"));
        m_profile->setFont(t.font(TextRole::bodySmall));
        m_profile->setColor(QColor::fromRgb(Palette::secondaryText));
        texts->addWidget(m_profile);
        // Stretch 1 gives the texts all the width between the avatar and the chevron, so the
        // elided labels are the part that shrinks.
        row->addLayout(texts, 1);
        auto *chevron = new IconView(QStringLiteral("chevron_right"), 24, this);
        chevron->setColor(QColor::fromRgb(Palette::secondaryText));
        row->addWidget(chevron, 0, Qt::AlignVCenter);
    }

    void set(const UserChatSummary &s, bool russian)
    {
        // The card keeps its own copy of the summary, so onOpen receives the data the card
        // currently shows.
        m_summary = s;
        m_email->setText(s.email);
        m_profile->setText((russian ? QStringLiteral("Профиль: ") : QStringLiteral("Profile: ")) + s.referralCode);
        setProperty("uid", s.uid);
    }

    std::function<void(const UserChatSummary &)> onOpen;

protected:
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        // Opens only when the left button is released inside the card, so a press dragged off the
        // card opens nothing.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onOpen)
            onOpen(m_summary);
    }
    void keyPressEvent(QKeyEvent *event) override
    {
        // Return, Enter or Space open the card; any other key goes on to Card.
        if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) &&
            onOpen) {
            onOpen(m_summary);
            return;
        }
        Card::keyPressEvent(event);
    }

private:
    UserChatSummary m_summary;
    ElidedLabel *m_email;
    ElidedLabel *m_profile;
};

} // namespace

AdminChatListScreen::AdminChatListScreen(const ScreenServices &services, QWidget *parent)
    : Page(parent), m_services(services)
{
    setObjectName(QStringLiteral("adminChatListScreen"));
    auto *holder = new QWidget(this);
    // The loading widget is added to the stack first, so it is the current page until the first
    // list arrives.
    m_stack = new QStackedLayout(holder);

    m_loading = new QWidget(holder);
    m_loading->setObjectName(QStringLiteral("adminChatsLoading"));
    auto *ll = new QVBoxLayout(m_loading);
    ll->addWidget(new Spinner(32, m_loading), 0, Qt::AlignCenter);
    m_stack->addWidget(m_loading);

    m_empty = new QLabel(holder);
    m_empty->setObjectName(QStringLiteral("adminChatsEmpty"));
    m_empty->setAlignment(Qt::AlignCenter);
    m_empty->setWordWrap(true);
    m_empty->setFont(AppTheme::theme(true).font(TextRole::bodyLarge));
    QPalette ep = m_empty->palette();
    ep.setColor(QPalette::WindowText, QColor::fromRgb(Palette::secondaryText));
    m_empty->setPalette(ep);
    m_stack->addWidget(m_empty);

    auto *scroll = new ScrollView(holder);
    scroll->setObjectName(QStringLiteral("adminChatList"));
    // The column has no parent here; setWidget below hands it to the scroll view.
    auto *column = new QWidget;
    column->setAutoFillBackground(false);
    m_column = new QVBoxLayout(column);
    m_column->setContentsMargins(16, 8, 16, 24);
    m_column->setSpacing(12);
    // The trailing stretch keeps the cards at the top; showChats inserts each new card just before
    // it.
    m_column->addStretch(1);
    scroll->setWidget(column);
    scroll->viewport()->setAutoFillBackground(false);
    m_scroll = scroll;
    m_stack->addWidget(scroll);
    body()->addWidget(holder, 1);

    connect(&m_services.lang, &LangService::changed, this, &AdminChatListScreen::retext);
    m_stream = m_services.chat.getAllActiveChats();
    connect(m_stream.get(), &ActiveChatsStream::delivered, this, &AdminChatListScreen::showChats);
    // Sets the title and the empty text once before any list has arrived.
    retext();
}

// Dropping the stream ends the service's passes over the open chats.
AdminChatListScreen::~AdminChatListScreen() = default;

void AdminChatListScreen::retext()
{
    const LangService &l = m_services.lang;
    setTitle(pickText(l, QStringLiteral("Вопросы пользователей"), QStringLiteral("User Questions")));
    m_empty->setText(pickText(l, QStringLiteral("Нет активных вопросов"), QStringLiteral("No active questions")));
    // Before the first list the spinner stays; after it, the cards are refilled with the new
    // language's profile prefix.
    if (m_hasList)
        showChats(m_shown);
}

void AdminChatListScreen::showChats(const QList<UserChatSummary> &chats)
{
    m_hasList = true;
    // retext passes m_shown itself, and the address check skips assigning the list to itself.
    if (&chats != &m_shown)
        m_shown = chats;
    const bool russian = isRussian(m_services.lang);
    // With 3 cards and 5 chats, two cards are inserted before the stretch; with 5 cards and 2
    // chats, the last three are deleted. Then the first chats.size() cards are refilled in order.
    while (m_cards.size() < chats.size()) {
        auto *card = new ChatCard(m_scroll);
        // The card is a child of the scroll view, which sits under this screen, so it is destroyed
        // no later than the screen it captures.
        card->onOpen = [this](const UserChatSummary &s) { open(s); };
        // count() - 1 is the position of the trailing stretch.
        m_column->insertWidget(m_column->count() - 1, card);
        m_cards << card;
    }
    // Deleting a widget also takes it out of the column layout.
    while (m_cards.size() > chats.size())
        delete m_cards.takeLast();
    for (int i = 0; i < chats.size(); ++i)
        static_cast<ChatCard *>(m_cards[i])->set(chats[i], russian);
    // An empty list shows the label; otherwise the card column is shown.
    m_stack->setCurrentWidget(chats.isEmpty() ? static_cast<QWidget *>(m_empty) : m_scroll);
}

void AdminChatListScreen::open(const UserChatSummary &summary)
{
    // When no shell is found, nothing opens.
    if (AppShell *shell = AppShell::of(this))
        shell->navigator()->push(new AdminChatDetailScreen(m_services, summary));
}

} // namespace kivo

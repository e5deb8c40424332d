/*
 * Draws the chat. ChatBubble paints one message as a rounded bubble: its text is wrapped by
 * QTextLayout, an optional time sits below, and its size hints give height for width.
 * ChatMessageView stacks three pages (a spinner, a scrolling column of bubble rows and a notice)
 * and reuses rows when a new list arrives, keeping the scroll position measured from the bottom.
 * ChatInputBar holds either a one-line field or a growing multi-line field next to a send button.
 * Its send coroutine locks the field while a message goes out, then clears it or shows an error.
 */
#include "screens/chat_widgets.h"

#include "core/async.h"

#include "theme/app_theme.h"
#include "widgets/material_icon.h"
#include "widgets/navigator.h"
#include "widgets/scroll_view.h"
#include "widgets/snack_bar.h"
#include "widgets/spinner.h"

#include <QAbstractTextDocumentLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPainter>
#include <QScrollBar>
#include <QStackedLayout>
#include <QTextEdit>
#include <QTextLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace kivo {

namespace {

QFont pixelFont(TextRole role, int pixelSize)
{
    // The theme's font for the role is kept, but its size is fixed in pixels, so bubble and input
    // text get the exact given size.
    QFont f = AppTheme::theme(true).font(role);
    f.setPixelSize(pixelSize);
    return f;
}

// The bubble row: the bubble at one side, at most three quarters of the row wide.
class BubbleRow : public QWidget {
public:
    BubbleRow(ChatBubble *bubble, QWidget *parent) : QWidget(parent), m_bubble(bubble)
    {
        m_layout = new QHBoxLayout(this);
        m_layout->setContentsMargins(16, 4, 16, 4);
        m_layout->setSpacing(0);
        bubble->setParent(this);
        m_layout->addWidget(bubble);
    }
    ChatBubble *bubble() const { return m_bubble; }
    void setMessage(const ChatMessage &m)
    {
        m_bubble->setMessage(m);
        m_layout->setAlignment(m_bubble, m_bubble->isOwn() ? Qt::AlignRight : Qt::AlignLeft);
    }

protected:
    // The row is as wide as the screen.
    void resizeEvent(QResizeEvent *) override
    {
        // The bubble may use at most kMaxWidthShare of the row's width. If that share is 0.75, a
        // 400 px row gives the bubble at most 300 px.
        const int max = int(width() * ChatBubble::kMaxWidthShare);
        if (m_bubble->maximumWidth() != max) {
            m_bubble->setMaximumWidth(max);
            // Its height follows its width: the layout must ask again.
            m_bubble->updateGeometry();
        }
    }

private:
    ChatBubble *m_bubble;
    QHBoxLayout *m_layout;
};

} // namespace

// ---- bubble -------------------------------------------------------------------------

namespace {

// Padding in pixels between the bubble's edge and its text, horizontally and vertically, and the
// gap between the text and the time below it.
constexpr int kPadH = 14;
constexpr int kPadV = 10;
constexpr int kTimeGap = 4;

// Lays `text` out in lines of at most `width` (breaking inside a word only when it does
// not fit a line) and answers the size it takes.
QSizeF layOut(QTextLayout &layout, qreal width)
{
    QTextOption option;
    // Lines break at word boundaries. A single word wider than the line is broken inside the word
    // rather than overflowing.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    qreal y = 0, w = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        line.setPosition(QPointF(0, y));
        y += line.height();
        // The width returned is the widest line's natural width, not the given width, so a short
        // message gets a narrow bubble. The height is the sum of the line heights.
        w = std::max(w, line.naturalTextWidth());
    }
    layout.endLayout();
    return {w, y};
}

// QTextLayout does not start a new line at '\n'. Replacing each one with the Unicode line
// separator makes every newline a forced break.
QString lines(const QString &text)
{
    QString out = text;
    out.replace(QLatin1Char('\n'), QChar::LineSeparator);
    return out;
}

} // namespace

ChatBubble::ChatBubble(const BubbleStyle &style, QWidget *parent)
    : QWidget(parent), m_style(style), m_textFont(pixelFont(TextRole::bodyMedium, 15)),
      m_timeFont(pixelFont(TextRole::bodySmall, 10))
{
    setObjectName(QStringLiteral("chatBubble"));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

void ChatBubble::setMessage(const ChatMessage &message)
{
    // A message counts as own when its isAdmin equals the style's ownIsAdmin. That decides its
    // side in the row, its fill, its text colour and which corner is square.
    m_own = message.isAdmin == m_style.ownIsAdmin;
    m_text = message.text;
    // Always a 24-hour clock, whatever the language.
    m_time = QLocale(QLocale::English, QLocale::UnitedStates).toString(message.timestamp, QStringLiteral("HH:mm"));
    // The new text changes the size hints, so the layout is asked again before the repaint.
    updateGeometry();
    update();
}

int ChatBubble::naturalWidth() const
{
    QTextLayout layout(lines(m_text), m_textFont);
    // The text is laid out at a practically unlimited width (1e6), so only forced line breaks
    // split it and the result is the longest line's width.
    int inner = int(std::ceil(layOut(layout, 1e6).width()));
    if (m_style.showTime)
        inner = std::max(inner, QFontMetrics(m_timeFont).horizontalAdvance(m_time));
    // Example: a 120.3 px line gives ceil 121, plus 2 × 14 padding, plus 1, which is 150. The
    // row's maximum width caps the result.
    return std::min(inner + 2 * kPadH + 1, maximumWidth());
}

QSize ChatBubble::sizeHint() const
{
    const int w = naturalWidth();
    return {w, heightForWidth(w)};
}

QSize ChatBubble::minimumSizeHint() const
{
    // Never squeezed below its text: a long chat scrolls instead.
    return {2 * kPadH + 8, heightForWidth(naturalWidth())};
}

int ChatBubble::heightForWidth(int width) const
{
    QTextLayout layout(lines(m_text), m_textFont);
    // The given width is capped at the natural width, the padding is taken off, and the result is
    // at least 1 px. Example: 100 px leaves 72 px for the text, and a width of 0 still lays out at
    // 1 px.
    const qreal inner = std::max(1, std::min(width, naturalWidth()) - 2 * kPadH);
    int h = int(std::ceil(layOut(layout, inner).height()));
    if (m_style.showTime)
        h += kTimeGap + QFontMetrics(m_timeFont).height();
    return h + 2 * kPadV;
}

void ChatBubble::resizeEvent(QResizeEvent *)
{
    // A narrower width than hinted wraps the text into more lines: ask for the room.
    const int need = heightForWidth(width());
    // The minimum height forces the layout to give this much room even when the bubble gets less
    // width than hinted. The comparison keeps repeated resizes at the same width from asking the
    // layout again.
    if (minimumHeight() != need) {
        setMinimumHeight(need);
        updateGeometry();
    }
}

QColor ChatBubble::fill() const
{
    // The own fill is the accent colour. Other bubbles take the palette's alternate base colour.
    return m_own ? QColor::fromRgb(Palette::primary) : palette().color(QPalette::AlternateBase);
}

QColor ChatBubble::textColor() const
{
    // White on the accent; on the card colour the theme's text (white-ish in the dark theme).
    return m_own ? QColor(Qt::white) : palette().color(QPalette::WindowText);
}

QPainterPath ChatBubble::outline() const
{
    const QRectF r = QRectF(rect());
    // d is the diameter of each corner arc, twice the style's radius.
    const qreal d = 2.0 * m_style.radius;
    // Corners clockwise from the top left; the square one is at the bottom on the bubble's side.
    const bool squareBottomLeft = m_style.squareOwnCorner && !m_own;
    const bool squareBottomRight = m_style.squareOwnCorner && m_own;
    QPainterPath path;
    // The outline starts below the top-left corner. Each arcTo with a -90 sweep turns one rounded
    // corner clockwise.
    path.moveTo(r.left(), r.top() + m_style.radius);
    path.arcTo(QRectF(r.left(), r.top(), d, d), 180, -90);
    path.lineTo(r.right() - m_style.radius, r.top());
    path.arcTo(QRectF(r.right() - d, r.top(), d, d), 90, -90);
    if (squareBottomRight) {
        // A square corner is a straight line to the rectangle's own corner point, skipping the
        // arc.
        path.lineTo(r.bottomRight());
    } else {
        path.lineTo(r.right(), r.bottom() - m_style.radius);
        path.arcTo(QRectF(r.right() - d, r.bottom() - d, d, d), 0, -90);
    }
    if (squareBottomLeft) {
        path.lineTo(r.bottomLeft());
    } else {
        path.lineTo(r.left() + m_style.radius, r.bottom());
        path.arcTo(QRectF(r.left(), r.bottom() - d, d, d), 270, -90);
    }
    path.closeSubpath();
    return path;
}

void ChatBubble::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillPath(outline(), fill());
    const QColor colour = textColor();
    QTextLayout layout(lines(m_text), m_textFont);
    // The text is laid out again at the actual width. Within the natural width this gives the same
    // lines whose height heightForWidth reserved.
    const QSizeF used = layOut(layout, std::max(1, width() - 2 * kPadH));
    p.setPen(colour);
    layout.draw(&p, QPointF(kPadH, kPadV));
    if (m_style.showTime) {
        QColor faded = colour;
        faded.setAlphaF(0.5f);
        p.setPen(faded);
        p.setFont(m_timeFont);
        const QFontMetrics fm(m_timeFont);
        // The time's baseline is the top padding, plus the text's height, plus the gap, plus the
        // time font's ascent.
        p.drawText(QPointF(kPadH, kPadV + used.height() + kTimeGap + fm.ascent()), m_time);
    }
}

// ---- message list -------------------------------------------------------------------

ChatMessageView::ChatMessageView(const BubbleStyle &style, QWidget *parent) : QWidget(parent), m_style(style)
{
    setObjectName(QStringLiteral("chatMessages"));
    // The pages are added in the order spinner, scroll, notice. The stacked layout shows the first
    // page it gets, so the spinner stays until a list or a notice arrives.
    m_stack = new QStackedLayout(this);

    auto *loading = new QWidget(this);
    loading->setObjectName(QStringLiteral("chatLoading"));
    auto *ll = new QVBoxLayout(loading);
    m_spinner = new Spinner(32, loading);
    ll->addWidget(m_spinner, 0, Qt::AlignCenter);
    m_stack->addWidget(loading);

    m_scroll = new ScrollView(this);
    m_scroll->setObjectName(QStringLiteral("chatScroll"));
    auto *column = new QWidget;
    column->setObjectName(QStringLiteral("chatColumn"));
    column->setAutoFillBackground(false);
    m_column = new QVBoxLayout(column);
    m_column->setContentsMargins(0, 8, 0, 8);
    m_column->setSpacing(0);
    m_column->addStretch(1); // the list sits on the bottom
    m_scroll->setWidget(column);
    // The viewport and the column do not fill their backgrounds, so the view's own background
    // shows behind the bubbles.
    m_scroll->viewport()->setAutoFillBackground(false);
    m_stack->addWidget(m_scroll);

    m_notice = new QWidget(this);
    m_notice->setObjectName(QStringLiteral("chatNotice"));
    auto *nl = new QVBoxLayout(m_notice);
    nl->setContentsMargins(40, 0, 40, 0);
    nl->setSpacing(12);
    nl->addStretch(1);
    m_noticeIcon = new IconView(QString(), 48, m_notice);
    m_noticeIcon->setColor(QColor::fromRgb(Palette::secondaryText));
    nl->addWidget(m_noticeIcon, 0, Qt::AlignHCenter);
    m_noticeText = new QLabel(m_notice);
    m_noticeText->setObjectName(QStringLiteral("chatNoticeText"));
    m_noticeText->setWordWrap(true);
    m_noticeText->setAlignment(Qt::AlignCenter);
    m_noticeText->setFont(AppTheme::theme(true).font(TextRole::bodyLarge));
    QPalette np = m_noticeText->palette();
    np.setColor(QPalette::WindowText, QColor::fromRgb(Palette::secondaryText));
    m_noticeText->setPalette(np);
    nl->addWidget(m_noticeText);
    nl->addStretch(1);
    m_stack->addWidget(m_notice);

    // A reversed list: its place is measured from the bottom.
    QScrollBar *bar = m_scroll->verticalScrollBar();
    // valueChanged records the distance from the bottom, and rangeChanged restores it when rows
    // change the height. Example: max 500 and value 500 give 0. When the max grows to 700 the
    // value becomes 700, so a reader at the bottom stays at the newest message and one scrolled up
    // keeps their place.
    connect(bar, &QScrollBar::valueChanged, this, [this, bar](int v) { m_fromBottom = bar->maximum() - v; });
    connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int max) { bar->setValue(max - m_fromBottom); });
}

void ChatMessageView::setMessages(const QList<ChatMessage> &newestFirst)
{
    m_hasList = true;
    const int n = int(newestFirst.size());
    // Rows are reused. Only the difference in count is created or deleted, and every kept row is
    // refilled below.
    while (m_rows.size() < n) {
        auto *row = new BubbleRow(new ChatBubble(m_style), m_scroll->widget());
        m_column->addWidget(row);
        m_rows << row;
    }
    while (m_rows.size() > n)
        delete m_rows.takeLast();
    for (int k = 0; k < n; ++k)
        static_cast<BubbleRow *>(m_rows[k])->setMessage(newestFirst[n - 1 - k]);
    // Any list, even an empty one, replaces the spinner or the notice with the scrolling column.
    m_stack->setCurrentWidget(m_scroll);
}

void ChatMessageView::showNotice(const QString &iconName, const QString &text)
{
    m_noticeIcon->setName(iconName);
    m_noticeText->setText(text);
    m_stack->setCurrentWidget(m_notice);
}

QList<ChatBubble *> ChatMessageView::bubbles() const
{
    QList<ChatBubble *> out;
    for (QWidget *row : m_rows)
        out << static_cast<BubbleRow *>(row)->bubble();
    return out;
}

// ---- input bar ----------------------------------------------------------------------

ChatInputBar::ChatInputBar(Lines lines, QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("chatInputBar"));
    auto *l = new QHBoxLayout(this);
    l->setContentsMargins(16, 8, 8, 8);
    l->setSpacing(8);
    const QFont font = pixelFont(TextRole::bodyMedium, 15);
    QWidget *field;
    if (lines == Lines::many) {
        m_many = new QTextEdit(this);
        m_many->setAcceptRichText(false);
        m_many->setFrameShape(QFrame::NoFrame);
        m_many->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        OverlayScrollBar::attach(m_many);
        // Tab moves the focus on to the send button instead of typing a tab character into the
        // message.
        m_many->setTabChangesFocus(true);
        m_many->document()->setDocumentMargin(4);
        // Each change in the document's size refits the field's height, so it grows and shrinks as
        // lines are typed or removed.
        connect(m_many->document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
                &ChatInputBar::fitHeight);
        field = m_many;
    } else {
        m_one = new QLineEdit(this);
        m_one->setFrame(false);
        field = m_one;
    }
    field->setObjectName(QStringLiteral("chatInput"));
    field->setFont(font);
    // Borderless on the bar's own colour.
    QPalette fp = field->palette();
    // A transparent base lets the bar's own fill, painted in paintEvent, show through the field.
    fp.setColor(QPalette::Base, Qt::transparent);
    field->setPalette(fp);
    field->setAutoFillBackground(false);
    l->addWidget(field, 1, Qt::AlignVCenter);

    m_send = new IconButton(QStringLiteral("send"), this);
    m_send->setObjectName(QStringLiteral("sendButton"));
    QPalette sp = m_send->palette();
    // The send icon keeps the accent colour whether the window is active or not, and turns muted
    // only when disabled.
    sp.setColor(QPalette::Active, QPalette::WindowText, QColor::fromRgb(Palette::primary));
    sp.setColor(QPalette::Inactive, QPalette::WindowText, QColor::fromRgb(Palette::primary));
    sp.setColor(QPalette::Disabled, QPalette::WindowText, QColor::fromRgb(Palette::muted));
    m_send->setPalette(sp);
    l->addWidget(m_send, 0, Qt::AlignBottom);
    connect(m_send, &IconButton::clicked, this, [this] {
        const QString typed = text();
        // The click is ignored while input is disabled, while a send is pending, or when the text
        // is only whitespace. The untrimmed text is what gets emitted.
        if (m_enabled && !m_sending && !typed.trimmed().isEmpty())
            Q_EMIT sendRequested(typed);
    });
    fitHeight();
}

QString ChatInputBar::text() const
{
    return m_many ? m_many->toPlainText() : m_one->text();
}

void ChatInputBar::clear()
{
    if (m_many)
        m_many->clear();
    else
        m_one->clear();
}

void ChatInputBar::setPlaceholder(const QString &text)
{
    if (m_many)
        m_many->setPlaceholderText(text);
    else
        m_one->setPlaceholderText(text);
}

void ChatInputBar::setInputEnabled(bool on)
{
    m_enabled = on;
    updateState();
}

void ChatInputBar::setSending(bool on)
{
    m_sending = on;
    updateState();
}

void ChatInputBar::updateState()
{
    QWidget *field = m_many ? static_cast<QWidget *>(m_many) : m_one;
    field->setEnabled(m_enabled);
    if (m_many)
        m_many->setReadOnly(m_sending);
    else
        m_one->setReadOnly(m_sending);
    m_send->setEnabled(m_enabled && !m_sending);
}

void ChatInputBar::fitHeight()
{
    if (!m_many)
        return;
    // Grows with its text; past a good part of the window it scrolls instead.
    const int content = int(std::ceil(m_many->document()->size().height()));
    // The floor is one line plus the document margin at the top and bottom.
    const int lineFloor = m_many->fontMetrics().lineSpacing() + 2 * int(m_many->document()->documentMargin());
    const QWidget *top = window();
    // The cap is two fifths of the window's height, or of 800 without a window, and never below
    // the floor. Example: a 600 px window caps the field at 240 px.
    const int cap = std::max(lineFloor, (top ? top->height() : 800) * 2 / 5);
    // Content shorter than one line still gets the floor height. Content taller than the cap
    // scrolls inside the field.
    m_many->setFixedHeight(std::clamp(content, lineFloor, cap));
}

void ChatInputBar::resizeEvent(QResizeEvent *)
{
    // A resize can come from the window's height changing, which moves the cap.
    fitHeight();
}

void ChatInputBar::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    // The bar fills itself with the base colour and draws a one-pixel line in the Mid colour along
    // its top edge.
    p.fillRect(rect(), palette().color(QPalette::Base));
    QColor border = palette().color(QPalette::Mid);
    p.fillRect(QRect(0, 0, width(), 1), border);
}

QCoro::Task<> ChatInputBar::send(QCoro::Task<bool> sending, QString failedText)
{
    // While sending, the send button is disabled and the field is read-only. Both return when the
    // awaited result arrives.
    setSending(true);
    const bool stored = co_await owned(this, std::move(sending));
    setSending(false);
    // The field is cleared only when the service reports the message stored. Otherwise the text
    // stays, and an error snack is shown if a snack bar queue is found.
    if (stored) {
        clear();
    } else if (SnackBarQueue *snacks = SnackBarQueue::of(this)) {
        snacks->show(failedText, SnackKind::error);
    }
}

} // namespace kivo

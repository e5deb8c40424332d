#pragma once
// The pieces the support chat and the administrators' chat share: the message list,
// built from the bottom up, and the input bar with its send button.

#include "models/models.h"

#include <QCoro/QCoroTask>
#include <QPainterPath>
#include <QList>
#include <QPointer>
#include <QWidget>

class QHBoxLayout;
class QLabel;
class QTextLayout;
class QLineEdit;
class QScrollArea;
class QStackedLayout;
class QTextEdit;
class QVBoxLayout;

namespace kivo {

class IconButton;
class IconView;
class Spinner;

// How one chat draws its messages. "Own" messages sit at the right on the accent colour,
// the others at the left on the card colour.
struct BubbleStyle {
    bool ownIsAdmin = false; // the administrators' screen: their answers are their own
    int radius = 16;
    bool squareOwnCorner = true; // the lower corner on the bubble's side is square
    bool showTime = true;
};

// One message, painted: the text wrapped within the bubble, the time below it.
class ChatBubble : public QWidget {
    Q_OBJECT
public:
    explicit ChatBubble(const BubbleStyle &style, QWidget *parent = nullptr);

    void setMessage(const ChatMessage &message);
    bool isOwn() const { return m_own; }
    QString text() const { return m_text; }
    QString time() const { return m_time; }
    // The fill it paints, and its painted outline.
    QColor fill() const;
    QPainterPath outline() const;

    // As wide as its text, up to its maximum width.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    // A row offers it its whole width but gives it only its hinted width.
    int heightForWidth(int width) const override;

    static constexpr double kMaxWidthShare = 0.75;

protected:
    void paintEvent(QPaintEvent *) override;
    void resizeEvent(QResizeEvent *) override;

private:
    int naturalWidth() const;
    QColor textColor() const;

    BubbleStyle m_style;
    bool m_own = false;
    QString m_text;
    QString m_time;
    QFont m_textFont;
    QFont m_timeFont;
};

// The messages of one chat, newest at the bottom: a spinner until the first list, then
// the list, which keeps its distance from the bottom as lists come in (so it follows new
// messages while the user reads the newest ones). Bubbles are updated in place.
class ChatMessageView : public QWidget {
    Q_OBJECT
public:
    ChatMessageView(const BubbleStyle &style, QWidget *parent = nullptr);

    // Newest first, as the chat service delivers them.
    void setMessages(const QList<ChatMessage> &newestFirst);
    // In place of the list: an icon and a text (a chat that cannot be had).
    void showNotice(const QString &iconName, const QString &text);
    bool hasList() const { return m_hasList; }
    // Top to bottom.
    QList<ChatBubble *> bubbles() const;
    QScrollArea *scrollArea() const { return m_scroll; }

private:
    BubbleStyle m_style;
    QStackedLayout *m_stack;
    Spinner *m_spinner;
    QWidget *m_notice;
    IconView *m_noticeIcon;
    QLabel *m_noticeText;
    QScrollArea *m_scroll;
    QVBoxLayout *m_column;
    QList<QWidget *> m_rows; // top to bottom, each holding one bubble
    int m_fromBottom = 0;
    bool m_hasList = false;
};

// The bar under a chat: a borderless field (many lines that grow with the text, or one)
// and a send button. A send with only blanks in the field does nothing. While a send
// runs the bar takes no input, so the text can neither change nor go twice.
class ChatInputBar : public QWidget {
    Q_OBJECT
public:
    enum class Lines { many, one };
    explicit ChatInputBar(Lines lines, QWidget *parent = nullptr);

    QString text() const;
    void clear();
    void setPlaceholder(const QString &text);
    // Off: a chat that cannot be written to.
    void setInputEnabled(bool on);
    bool isInputEnabled() const { return m_enabled; }
    void setSending(bool on);
    bool isSending() const { return m_sending; }
    // Shows `sending` under way; once it ends the field is cleared where the message was
    // stored, else `failedText` is said in the window's snack bar and the text stays.
    QCoro::Task<> send(QCoro::Task<bool> sending, QString failedText);

    IconButton *sendButton() const { return m_send; }

Q_SIGNALS:
    // With the field's text as typed.
    void sendRequested(const QString &text);

protected:
    void paintEvent(QPaintEvent *) override;
    void resizeEvent(QResizeEvent *) override;

private:
    void fitHeight();
    void updateState();

    QTextEdit *m_many = nullptr;
    QLineEdit *m_one = nullptr;
    IconButton *m_send;
    bool m_enabled = true;
    bool m_sending = false;
};

// Waits for `sending`: a stored message empties the bar, one that was not leaves the text
// in it and shows `failedText` as an error notice.

} // namespace kivo

/*
 * Keeps the full text and the shown text. `relayout` recomputes the shown text from the content
 * width whenever the text, mode, size or font changes, and painting draws only the shown text. The
 * label sets a tooltip while elided and clears only a tooltip it set itself, so a caller's tooltip
 * on a label that never elides survives.
 */
#include "widgets/elided_label.h"

#include <QEvent>
#include <QPainter>

namespace kivo {

// The shown text is the full text until the first resize runs `relayout`.
ElidedLabel::ElidedLabel(const QString &text, QWidget *parent) : QWidget(parent), m_text(text), m_shown(text)
{
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void ElidedLabel::setText(const QString &text)
{
    if (text == m_text)
        return;
    m_text = text;
    // The size hint follows the text width, so layouts must ask again.
    updateGeometry();
    relayout();
}

void ElidedLabel::setElideMode(Qt::TextElideMode mode)
{
    m_mode = mode;
    relayout();
}

void ElidedLabel::setAlignment(Qt::Alignment alignment)
{
    m_alignment = alignment;
    update();
}

void ElidedLabel::setColor(const QColor &color)
{
    m_color = color;
    update();
}

QColor ElidedLabel::color() const
{
    return m_color.isValid() ? m_color : palette().color(QPalette::WindowText);
}

QSize ElidedLabel::sizeHint() const
{
    const QFontMetrics fm(font());
    const QMargins m = contentsMargins();
    return {fm.horizontalAdvance(m_text) + m.left() + m.right(), fm.height() + m.top() + m.bottom()};
}

QSize ElidedLabel::minimumSizeHint() const
{
    const QFontMetrics fm(font());
    const QMargins m = contentsMargins();
    // The minimum width is the ellipsis, or the text if that is narrower, so a label "a" is never
    // held wider than itself; empty text needs no width.
    const int w = m_text.isEmpty() ? 0 : std::min(fm.horizontalAdvance(QStringLiteral("\u2026")), fm.horizontalAdvance(m_text));
    return {w + m.left() + m.right(), fm.height() + m.top() + m.bottom()};
}

void ElidedLabel::relayout()
{
    const QFontMetrics fm(font());
    // Elided against the whole text width first: elidedText() can shorten a text that
    // fits exactly by a rounding hair.
    const int room = contentsRect().width();
    m_shown = fm.horizontalAdvance(m_text) <= room ? m_text : fm.elidedText(m_text, m_mode, room);
    if (isElided()) {
        setToolTip(m_text);
        m_ownTooltip = true;
    } else if (m_ownTooltip) {
        setToolTip({});
        m_ownTooltip = false;
    }
    update();
}

void ElidedLabel::resizeEvent(QResizeEvent *)
{
    relayout();
}

void ElidedLabel::changeEvent(QEvent *event)
{
    // New font metrics change both the size hints and the shown text.
    if (event->type() == QEvent::FontChange) {
        updateGeometry();
        relayout();
    }
    QWidget::changeEvent(event);
}

void ElidedLabel::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setPen(color());
    p.setFont(font());
    p.drawText(contentsRect(), int(m_alignment) | Qt::TextSingleLine, m_shown);
}

} // namespace kivo

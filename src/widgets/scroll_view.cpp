/*
 * Replaces a scroll area's vertical bar with a thin overlay over the viewport's right edge, while
 * the hidden QScrollBar still holds the range and value. Each value change flashes the overlay:
 * setOpacity shows it fully, then m_fade holds for kHoldMs and fades over kFadeMs unless the
 * pointer hovers or drags it. place follows the viewport's geometry through an event filter;
 * thumbRect maps the range onto the overlay's height, and mouse drags map back to a value.
 * ScrollView sets up a frameless QScrollArea with this overlay attached.
 */
#include "widgets/scroll_view.h"

#include <QAbstractScrollArea>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>

#include <algorithm>

namespace kivo {

OverlayScrollBar *OverlayScrollBar::attach(QAbstractScrollArea *area)
{
    return new OverlayScrollBar(area);
}

// Starts hidden and transparent to the mouse; setOpacity lifts both once the bar shows.
OverlayScrollBar::OverlayScrollBar(QAbstractScrollArea *area) : QWidget(area), m_area(area), m_fade(this)
{
    setObjectName(QStringLiteral("overlayScrollBar"));
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    m_fade.setOnFrame([this](double v) {
        // One animation spans 1100 ms: v = 0.5 gives t = 550, still opacity 1; v = 0.9 gives t =
        // 990, opacity 1 - 190 / 300, about 0.37.
        const double t = v * (kHoldMs + kFadeMs);
        setOpacity(t <= kHoldMs ? 1.0 : 1.0 - (t - kHoldMs) / kFadeMs);
    });
    connect(&m_fade, &Animation::finished, this, [this] { setOpacity(0); });
    QScrollBar *b = bar();
    connect(b, &QScrollBar::valueChanged, this, [this] {
        update();
        // Every scroll, by wheel, keys or drag, flashes the bar; range changes below only repaint.
        flash();
    });
    connect(b, &QScrollBar::rangeChanged, this, [this] { update(); });
    // The area lays its viewport out after it is resized itself: follow the viewport.
    area->viewport()->installEventFilter(this);
    place();
    hide();
}

QScrollBar *OverlayScrollBar::bar() const
{
    return m_area->verticalScrollBar();
}

bool OverlayScrollBar::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_area->viewport() && (event->type() == QEvent::Resize || event->type() == QEvent::Move))
        place();
    return QWidget::eventFilter(watched, event);
}

void OverlayScrollBar::place()
{
    // Over the right edge of the viewport, above the content.
    const QRect v = m_area->viewport()->geometry();
    // A 12-unit strip flush with the viewport's right edge; QRect::right is one less than left
    // plus width, hence the + 1.
    setGeometry(v.right() + 1 - kHitWidth, v.top(), kHitWidth, v.height());
    raise();
}

QRect OverlayScrollBar::thumbRect() const
{
    const QScrollBar *b = bar();
    const int range = b->maximum() - b->minimum();
    if (range <= 0 || height() <= 0)
        return {};
    // Thumb length is the visible share of the height: height 400, range 600, page 200 gives 400 *
    // 200 / 800 = 100, kept within 32..height; 64-bit products avoid overflow.
    const int len = std::min(height(), std::max(kMinThumb, int(qint64(height()) * b->pageStep() / (range + b->pageStep()))));
    // Value 300 of 600 puts the top at (400 - 100) * 300 / 600 = 150.
    const int y = int(qint64(height() - len) * (b->value() - b->minimum()) / range);
    return {width() - kThumbWidth - 3, y, kThumbWidth, len};
}

void OverlayScrollBar::flash()
{
    // With nothing to scroll there is no flash and the bar stays hidden.
    if (thumbRect().isEmpty())
        return;
    setOpacity(1);
    // Hover or drag keeps full opacity; leaving or releasing flashes again and restarts the fade.
    if (m_hovered || m_dragging)
        m_fade.stop();
    else
        m_fade.start(kHoldMs + kFadeMs, Easing::linear);
}

void OverlayScrollBar::setOpacity(double opacity)
{
    m_opacity = opacity;
    const bool shown = opacity > 0;
    setVisible(shown);
    // Only a bar on screen takes the pointer; otherwise the content's edge stays clickable.
    setAttribute(Qt::WA_TransparentForMouseEvents, !shown);
    if (shown)
        raise();
    update();
}

void OverlayScrollBar::paintEvent(QPaintEvent *)
{
    const QRect thumb = thumbRect();
    if (thumb.isEmpty() || m_opacity <= 0)
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor c = palette().color(QPalette::WindowText);
    c.setAlphaF(float((m_dragging || m_hovered ? 0.55 : 0.35) * m_opacity));
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawRoundedRect(QRectF(thumb), kThumbWidth / 2.0, kThumbWidth / 2.0);
}

void OverlayScrollBar::mousePressEvent(QMouseEvent *event)
{
    const QRect thumb = thumbRect();
    if (event->button() != Qt::LeftButton || thumb.isEmpty())
        return QWidget::mousePressEvent(event);
    const int y = int(event->position().y());
    // A press beside the thumb brings the thumb's middle there.
    m_dragOffset = thumb.contains(thumb.center().x(), y) ? y - thumb.top() : thumb.height() / 2;
    m_dragging = true;
    // The press moves the content at once, as a first drag step.
    mouseMoveEvent(event);
    flash();
}

void OverlayScrollBar::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_dragging)
        return;
    QScrollBar *b = bar();
    const QRect thumb = thumbRect();
    // Free travel of the thumb; a thumb filling the whole height cannot be dragged.
    const int track = height() - thumb.height();
    if (track <= 0)
        return;
    const int top = std::clamp(int(event->position().y()) - m_dragOffset, 0, track);
    // The inverse of thumbRect's mapping: top 150 on a 300 track with range 600 gives value 300.
    b->setValue(b->minimum() + int(qint64(top) * (b->maximum() - b->minimum()) / track));
}

void OverlayScrollBar::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || !m_dragging)
        return QWidget::mouseReleaseEvent(event);
    m_dragging = false;
    flash();
}

void OverlayScrollBar::enterEvent(QEnterEvent *)
{
    m_hovered = true;
    flash();
}

void OverlayScrollBar::leaveEvent(QEvent *)
{
    m_hovered = false;
    flash();
}

ScrollView::ScrollView(QWidget *parent) : QScrollArea(parent)
{
    setFrameShape(QFrame::NoFrame);
    // The content widget is resized to the area, so it is always as wide as the viewport.
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_bar = OverlayScrollBar::attach(this);
}

} // namespace kivo

/*
 * Shows queued notices one at a time at the bottom of the shell. show enqueues and calls next when
 * nothing is on screen; next dequeues, places and starts one linear animation covering slide-in,
 * time on screen and slide-out, whose finished signal calls next again, so the queue drains by
 * chaining. onFrame turns the animation's progress into m_shown, and place turns m_shown into a
 * downward offset. Without animations each show replaces the notice at once, and a notice stays
 * until a click or the next one.
 */
#include "widgets/snack_bar.h"

#include "theme/app_theme.h"
#include "widgets/app_shell.h"
#include "widgets/card.h"
#include "widgets/material_icon.h"

#include <QFontMetrics>
#include <QPainter>

#include <algorithm>

namespace kivo {

namespace {
constexpr int kMargin = 16;
constexpr int kPadding = 16;
constexpr int kIconSize = 22;
constexpr int kIconGap = 12;
} // namespace

SnackBarQueue::SnackBarQueue(QWidget *parent) : QWidget(parent), m_anim(this)
{
    setObjectName(QStringLiteral("snackBar"));
    setFont(AppTheme::theme(true).font(TextRole::bodyMedium));
    m_anim.setOnFrame([this](double v) { onFrame(v); });
    connect(&m_anim, &Animation::finished, this, &SnackBarQueue::next);
    QWidget::hide();
}

SnackBarQueue *SnackBarQueue::of(const QWidget *w)
{
    AppShell *shell = AppShell::of(w);
    return shell ? shell->snackBars() : nullptr;
}

void SnackBarQueue::show(const QString &text, SnackKind kind, int durationMs, const QString &iconName)
{
    // An empty notice would read as "nothing on screen" and stall the queue.
    if (text.isEmpty())
        return;
    // Durations below 500 ms are raised to 500.
    m_queue.enqueue(Notice{text, kind, std::max(500, durationMs), iconName});
    if (m_current.text.isEmpty() || !FrameClock::instance().animationsEnabled())
        next();
}

void SnackBarQueue::clear()
{
    m_queue.clear();
    m_anim.stop();
    m_current = {};
    // Resetting m_shown makes the next notice start from below the area.
    m_shown = 0;
    QWidget::hide();
}

void SnackBarQueue::next()
{
    if (m_queue.isEmpty()) {
        // An empty current notice lets the next show start at once.
        m_current = {};
        QWidget::hide();
        return;
    }
    m_current = m_queue.dequeue();
    // Sized for the new text before it shows.
    place(m_area);
    QWidget::show();
    raise();
    if (!FrameClock::instance().animationsEnabled()) {
        // Without animations (screenshots) a notice stays until a click or the next one.
        m_shown = 1;
        place(m_area);
        return;
    }
    // One animation spans slide-in, the time on screen and slide-out.
    m_anim.start(2 * kSlideMs + m_current.durationMs, Easing::linear);
}

void SnackBarQueue::onFrame(double v)
{
    const double total = 2.0 * kSlideMs + m_current.durationMs;
    const double ms = v * total;
    if (ms < kSlideMs)
        m_shown = Animation::ease(Easing::easeOut, ms / kSlideMs);
    else if (ms > total - kSlideMs)
        m_shown = Animation::ease(Easing::easeOut, (total - ms) / kSlideMs);
    else
        m_shown = 1;
    place(m_area);
}

void SnackBarQueue::place(const QRect &area)
{
    m_area = area;
    // With an empty area the area is kept but the geometry is left unchanged.
    if (area.isEmpty())
        return;
    // An area 400 wide gives a bar 368 wide.
    const int w = area.width() - 2 * kMargin;
    const QFontMetrics fm(font());
    const int iconRoom = m_current.iconName.isEmpty() ? 0 : kIconSize + kIconGap;
    const QRect textRect =
        fm.boundingRect(QRect(0, 0, w - 2 * kPadding - iconRoom, 1000), Qt::TextWordWrap, m_current.text);
    const int h = std::max(48, textRect.height() + 2 * 14);
    // m_shown 1 leaves the bar kMargin above the area's bottom; 0 moves it down by h + kMargin,
    // out of the area.
    const int y = area.bottom() - kMargin - h + int((1 - m_shown) * (h + kMargin));
    setGeometry(area.left() + kMargin, y, w, h);
}

QColor SnackBarQueue::fill() const
{
    switch (m_current.kind) {
    case SnackKind::primary: return QColor::fromRgb(Palette::primary);
    case SnackKind::success: return QColor::fromRgb(0xFF00A65A);
    case SnackKind::error: return QColor::fromRgb(Palette::red);
    case SnackKind::info: break;
    }
    return QColor::fromRgb(Palette::darkSurface);
}

void SnackBarQueue::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    // The rounded card surface in the kind's colour, under white icon and text.
    Card::paintSurface(p, QRectF(rect()), 12, Card::Corners::all, fill(), QColor(), 0);
    QRect text = rect().adjusted(kPadding, 0, -kPadding, 0);
    if (!m_current.iconName.isEmpty()) {
        p.setFont(MaterialIcons::font(kIconSize));
        p.setPen(Qt::white);
        p.drawText(QRect(text.left(), 0, kIconSize, height()), Qt::AlignCenter, MaterialIcons::glyph(m_current.iconName));
        text.setLeft(text.left() + kIconSize + kIconGap);
    }
    p.setPen(Qt::white);
    p.setFont(font());
    p.drawText(text, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextWordWrap,
               m_current.text);
}

void SnackBarQueue::mousePressEvent(QMouseEvent *)
{
    // A click sends the notice away early.
    m_anim.stop();
    // The animation is stopped and the queue moves to the next notice, or hides when empty.
    next();
}

} // namespace kivo

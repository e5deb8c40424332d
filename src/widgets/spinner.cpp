/*
 * Draws an indeterminate spinner: a round-capped arc whose rotation comes from the `m_turn`
 * animation, which `showEvent` starts over `kTurnMs` and `hideEvent` stops. Each animation frame
 * only asks for a repaint. `paintEvent` reads the animation's current value as the turn and always
 * draws the full arc. `paintArc` is static, so it needs no spinner and can draw the arc at any
 * progress.
 */
#include "widgets/spinner.h"

#include <QPainter>

#include <algorithm>

namespace kivo {

Spinner::Spinner(int size, QWidget *parent) : QWidget(parent), m_turn(this), m_size(size)
{
    setObjectName(QStringLiteral("spinner"));
    setFixedSize(size, size);
    // Clicks pass through to whatever lies beneath the spinner.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    m_turn.setOnFrame([this](double) { update(); });
}

void Spinner::setColor(const QColor &color)
{
    m_color = color;
    update();
}

QColor Spinner::color() const
{
    return m_color.isValid() ? m_color : palette().color(QPalette::Highlight);
}

void Spinner::setSize(int size)
{
    m_size = size;
    setFixedSize(size, size);
    update();
}

void Spinner::showEvent(QShowEvent *)
{
    // Starts only when not already running, so showing an already spinning widget again leaves the
    // turn where it is.
    if (!m_turn.isRunning())
        m_turn.start(kTurnMs, Easing::linear, true);
}

void Spinner::hideEvent(QHideEvent *)
{
    m_turn.stop();
}

void Spinner::paintArc(QPainter &p, const QRectF &r, const QColor &color, double turn, double progress)
{
    // The pen is a tenth of the width, but never under 2 px: a 24 px spinner gets 2.4, and a 16 px
    // one gets 2.
    const qreal pen = std::max<qreal>(2.0, r.width() / 10);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(color, pen, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    // Angles in 1/16 degree, counter-clockwise from three o'clock: start at twelve and
    // turn clockwise; a full arc leaves a gap so that the turning shows.
    const int start = int((90 - turn * 360) * 16);
    // Progress 1 gives -4320, that is 270 degrees clockwise. At turn 0.25 the start is (90 - 90) *
    // 16 = 0, which is three o'clock.
    const int span = -int(std::clamp(progress, 0.0, 1.0) * 270 * 16);
    // Inset by half the pen so the whole stroke stays inside `r`.
    p.drawArc(r.adjusted(pen / 2, pen / 2, -pen / 2, -pen / 2), start, span);
}

void Spinner::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    paintArc(p, QRectF(rect()), color(), m_turn.value(), 1.0);
}

} // namespace kivo

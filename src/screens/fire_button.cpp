/*
 * Draws the connect button as animated flames. Five FlameControllers each produce a value from 0
 * to 1, and FlamePainter reads all five on every paint. A controller either runs once from its
 * value to a target, in time proportional to the distance, or swings between 0 and 1 as a triangle
 * wave. Each new value emits valueChanged, which repaints the button. setStatus chooses, per
 * status, which controllers swing, run or hold. Only the centred square takes clicks; the margin
 * around it holds the halo.
 */
#include "screens/fire_button.h"

#include "screens/flame_painter.h"

#include <QPainter>

#include <cmath>

namespace kivo {

FlameController::FlameController(int durationMs, QObject *parent)
    : QObject(parent), m_leg(this), m_duration(durationMs)
{
    m_leg.setOnFrame([this](double t) { onFrame(t); });
}

void FlameController::onFrame(double t)
{
    if (m_repeating) {
        // t runs from 0 to 1 over one cycle, and the offset shifts where the wave starts. For
        // example, with m_phase 0.3 and t 0.5, the phase is 0.8 and the value is 0.4, falling.
        const double phase = std::fmod(t + m_phase, 1.0);
        m_value = phase < 0.5 ? phase * 2 : 2 - phase * 2;
    } else {
        m_value = m_from + (m_to - m_from) * t;
    }
    Q_EMIT valueChanged();
}

int FlameController::direction() const
{
    if (!m_leg.isRunning())
        return 0;
    if (m_repeating) {
        // The phase of the next frame tells the way; the value alone does not at the ends.
        const double phase = std::fmod(m_leg.value() + m_phase, 1.0);
        // Phase below 0.5 is the rising half.
        return phase < 0.5 ? 1 : -1;
    }
    return m_to > m_from ? 1 : -1;
}

void FlameController::stop()
{
    m_repeating = false;
    m_leg.stop();
}

void FlameController::set(double v)
{
    stop();
    if (m_value != v) {
        m_value = v;
        Q_EMIT valueChanged();
    }
}

void FlameController::runTo(double target)
{
    stop();
    m_from = m_value;
    m_to = target;
    // Time is proportional to distance. With 1200 ms, running from 1 to 0 takes 1200 ms; with 800
    // ms, running from 0.5 to 1 takes 400 ms.
    const int ms = int(std::lround(std::abs(m_to - m_from) * m_duration));
    // A zero distance sets the value at once instead of starting a leg of no length.
    if (ms <= 0) {
        set(target);
        return;
    }
    m_leg.start(ms, Easing::linear, false);
}

void FlameController::repeat()
{
    m_leg.stop();
    m_repeating = true;
    // Without animations (pictures) a swinging value rests where it is.
    if (!FrameClock::instance().animationsEnabled())
        return;
    // Upward from the value, or downward from the top.
    m_phase = m_value >= 1.0 ? 0.5 : m_value / 2;
    // One full swing up and down lasts twice the duration and loops.
    m_leg.start(2 * m_duration, Easing::linear, true);
}

FireButton::FireButton(VpnStatus status, QWidget *parent) : QAbstractButton(parent), m_status(status)
{
    setObjectName(QStringLiteral("fireButton"));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    // The widget is fixed at the tap square plus the halo margin on each side.
    setFixedSize(sizeHint());
    const int durations[5] = {800, 650, 500, 600, 1200};
    for (int c = 0; c < 5; ++c) {
        m_ctrl[c] = new FlameController(durations[c], this);
        connect(m_ctrl[c], &FlameController::valueChanged, this, qOverload<>(&QWidget::update));
    }
    start();
}

QSize FireButton::sizeHint() const
{
    const int side = kSquare + 2 * FlamePainter::haloMargin();
    return {side, side};
}

QRect FireButton::tapSquare() const
{
    return QRect((width() - kSquare) / 2, (height() - kSquare) / 2, kSquare, kSquare);
}

bool FireButton::hitButton(const QPoint &pos) const
{
    return tapSquare().contains(pos);
}

void FireButton::setStatus(VpnStatus status)
{
    if (status == m_status)
        return;
    m_status = status;
    start();
}

void FireButton::start()
{
    switch (m_status) {
    case VpnStatus::connected:
        m_ctrl[outer]->repeat();
        m_ctrl[middle]->repeat();
        m_ctrl[inner]->repeat();
        // Brightness is reset before running, so each change of status replays its full rise or
        // fall.
        m_ctrl[brightness]->set(0);
        m_ctrl[brightness]->runTo(1);
        m_ctrl[pulse]->set(1.0);
        break;
    case VpnStatus::connecting:
    case VpnStatus::disconnecting:
        m_ctrl[outer]->repeat();
        m_ctrl[middle]->repeat();
        m_ctrl[inner]->repeat();
        m_ctrl[brightness]->set(0.5);
        m_ctrl[pulse]->repeat();
        break;
    case VpnStatus::disconnected:
    case VpnStatus::error:
        m_ctrl[outer]->stop();
        m_ctrl[middle]->stop();
        m_ctrl[inner]->stop();
        m_ctrl[brightness]->set(1);
        m_ctrl[brightness]->runTo(0);
        m_ctrl[pulse]->set(1.0);
        break;
    }
    update();
}

void FireButton::paintEvent(QPaintEvent *)
{
    ++m_paints;
    QPainter p(this);
    const QRect square = tapSquare();
    // After the translation, the flames are drawn in the tap square's own coordinates.
    p.translate(square.topLeft());
    const bool busy = m_status == VpnStatus::connecting || m_status == VpnStatus::disconnecting;
    FlamePainter(m_ctrl[outer]->value(), m_ctrl[middle]->value(), m_ctrl[inner]->value(),
                 m_ctrl[brightness]->value(), m_ctrl[pulse]->value(), m_status == VpnStatus::connected, busy)
        .paint(p, QSizeF(square.size()));
    if (hasFocus()) {
        // Keyboard focus: a faint ring around the tap square.
        p.setRenderHint(QPainter::Antialiasing);
        QColor ring = palette().color(QPalette::Highlight);
        ring.setAlphaF(0.5f);
        p.setPen(QPen(ring, 2));
        p.setBrush(Qt::NoBrush);
        // The ring is inset 4 px inside the tap square.
        p.drawEllipse(QRectF(0, 0, square.width(), square.height()).adjusted(4, 4, -4, -4));
    }
}

} // namespace kivo

/*
 * One process-wide clock drives every `Animation`. A started animation registers itself, and the
 * timer ticks only while some are registered, the watched window is shown and the clock is not
 * manual. Each tick hands the current time to every registered animation, which eases its value
 * from its own start time and unregisters when done. While the window is away the time is noted,
 * and on return each running animation is shifted by the time away. Manual mode freezes time so
 * that `advance()` can step it.
 */
#include "widgets/frame_clock.h"

#include <QEvent>

#include <algorithm>
#include <cmath>

namespace kivo {

FrameClock &FrameClock::instance()
{
    static FrameClock clock;
    return clock;
}

FrameClock::FrameClock()
{
    m_elapsed.start();
    m_timer.setInterval(kFrameMs);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &FrameClock::tick);
}

void FrameClock::setManual(bool manual)
{
    m_manual = manual;
    // In either direction, manual time restarts at the real elapsed time, so the clock does not
    // jump.
    m_manualNow = m_elapsed.elapsed();
    updateTimer();
}

qint64 FrameClock::now() const
{
    return m_manual ? m_manualNow : m_elapsed.elapsed();
}

void FrameClock::advance(int ms)
{
    if (!m_manual)
        return;
    // In steps of a frame, as a running clock would deliver them.
    while (ms > 0) {
        // Full frames first; a remainder shorter than a frame makes the last step.
        const int step = std::min(ms, kFrameMs);
        m_manualNow += step;
        ms -= step;
        tick();
    }
}

void FrameClock::watchWindow(QWidget *window)
{
    // Only one window is watched, so the previous one loses the filter.
    if (m_window)
        m_window->removeEventFilter(this);
    m_window = window;
    if (window)
        window->installEventFilter(this);
    updateTimer();
}

bool FrameClock::windowShown() const
{
    // With no window watched, the clock counts as shown.
    return !m_window || (m_window->isVisible() && !(m_window->windowState() & Qt::WindowMinimized));
}

bool FrameClock::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_window) {
        switch (event->type()) {
        case QEvent::Show:
        case QEvent::Hide:
        case QEvent::WindowStateChange: updateTimer(); break;
        default: break;
        }
    }
    // Only observes, and never consumes the event.
    return false;
}

void FrameClock::add(Animation *a)
{
    // Adding the same animation twice leaves a single entry.
    if (!m_running.contains(a))
        m_running.append(a);
    updateTimer();
}

void FrameClock::remove(Animation *a)
{
    m_running.removeAll(a);
    updateTimer();
}

void FrameClock::updateTimer()
{
    const bool shown = windowShown();
    // Animations pause while the window is away and go on where they were when it comes back.
    if (!shown && m_pausedAt < 0) {
        m_pausedAt = now();
    } else if (shown && m_pausedAt >= 0) {
        const qint64 away = now() - m_pausedAt;
        for (Animation *a : std::as_const(m_running))
            a->shift(away);
        m_pausedAt = -1;
    }
    const bool want = !m_manual && shown && !m_running.isEmpty();
    if (want && !m_timer.isActive())
        m_timer.start();
    else if (!want && m_timer.isActive())
        m_timer.stop();
}

void FrameClock::tick()
{
    // A stepped clock pauses with the window too, as the running one does.
    if (!windowShown())
        return;
    ++m_frames;
    const qint64 t = now();
    // A frame may start or stop animations: walk a copy.
    const QList<Animation *> running = m_running;
    for (Animation *a : running) {
        // Skips an animation that an earlier animation's frame removed during this tick.
        if (m_running.contains(a))
            a->frame(t);
    }
}

Animation::Animation(QObject *parent, std::function<void(double)> onFrame)
    : QObject(parent), m_onFrame(std::move(onFrame))
{
}

Animation::~Animation()
{
    // Unregisters so that the clock never calls a destroyed animation.
    if (m_running)
        FrameClock::instance().remove(this);
}

double Animation::ease(Easing easing, double t)
{
    t = std::clamp(t, 0.0, 1.0);
    switch (easing) {
    case Easing::linear: return t;
    // Cubic: t 0.5 gives 1 - 0.125 = 0.875. In `easeInOut`, t 0.25 gives 4 × 0.015625 = 0.0625,
    // and the second half mirrors the first.
    case Easing::easeOut: return 1 - std::pow(1 - t, 3);
    case Easing::easeInOut: return t < 0.5 ? 4 * t * t * t : 1 - std::pow(-2 * t + 2, 3) / 2;
    }
    return t;
}

void Animation::start(int durationMs, Easing easing, bool repeat)
{
    FrameClock &clock = FrameClock::instance();
    // A duration below 1 becomes 1, so `frame` never divides by zero.
    m_duration = std::max(1, durationMs);
    m_easing = easing;
    m_repeat = repeat;
    if (!clock.animationsEnabled()) {
        // Jump to the end; a repeating animation rests at its start.
        stop();
        m_value = repeat ? 0.0 : 1.0;
        if (m_onFrame)
            m_onFrame(m_value);
        if (!repeat)
            Q_EMIT finished();
        return;
    }
    m_start = clock.now();
    m_value = 0;
    m_running = true;
    clock.add(this);
    if (m_onFrame)
        m_onFrame(0.0);
}

void Animation::stop()
{
    if (!m_running)
        return;
    m_running = false;
    FrameClock::instance().remove(this);
}

void Animation::frame(qint64 now)
{
    const qint64 elapsed = now - m_start;
    double t = double(elapsed) / m_duration;
    bool done = false;
    if (t >= 1.0) {
        if (m_repeat) {
            // A repeating animation wraps and never finishes: an elapsed time of 2.5 durations
            // gives t 0.5.
            t = std::fmod(t, 1.0);
        } else {
            t = 1.0;
            done = true;
        }
    }
    m_value = ease(m_easing, t);
    if (done) {
        // Unregisters before calling back and emitting, so a handler may start the animation again
        // without being removed afterwards.
        m_running = false;
        FrameClock::instance().remove(this);
    }
    if (m_onFrame)
        m_onFrame(m_value);
    if (done)
        Q_EMIT finished();
}

} // namespace kivo

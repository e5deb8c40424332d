#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>

namespace kivo {

class Animation;

// The one clock behind every animation of the window. It ticks about 60 times a second
// while an animation runs and the window is on screen, and not at all otherwise, so the
// app costs nothing while idle or in the tray. Tests set it to manual and step it.
class FrameClock : public QObject {
    Q_OBJECT
public:
    static FrameClock &instance();

    // Manual: time moves only through advance(); nothing ticks by itself.
    void setManual(bool manual);
    bool isManual() const { return m_manual; }
    void advance(int ms);

    // Off: every animation jumps to its end at once (tests, and screenshots).
    void setAnimationsEnabled(bool on) { m_enabled = on; }
    bool animationsEnabled() const { return m_enabled; }

    // The window whose hiding or minimising pauses the clock.
    void watchWindow(QWidget *window);

    qint64 now() const;
    bool isTicking() const { return m_timer.isActive(); }
    // Frames delivered so far (benchmarks and tests).
    quint64 frames() const { return m_frames; }
    int runningCount() const { return int(m_running.size()); }

    static constexpr int kFrameMs = 16;

private:
    friend class Animation;
    FrameClock();
    bool eventFilter(QObject *watched, QEvent *event) override;
    void add(Animation *a);
    void remove(Animation *a);
    void tick();
    void updateTimer();
    bool windowShown() const;

    QTimer m_timer;
    QElapsedTimer m_elapsed;
    qint64 m_manualNow = 0;
    qint64 m_pausedAt = -1; // clock time when the window went away
    bool m_manual = false;
    bool m_enabled = true;
    quint64 m_frames = 0;
    QList<Animation *> m_running;
    QPointer<QWidget> m_window;
};

enum class Easing { linear, easeOut, easeInOut };

// One value from 0 to 1 over a duration, eased, delivered on the frame clock; with
// `repeat` it starts again at 0 after each cycle until stopped.
class Animation : public QObject {
    Q_OBJECT
public:
    explicit Animation(QObject *parent, std::function<void(double)> onFrame = {});
    ~Animation() override;

    void setOnFrame(std::function<void(double)> onFrame) { m_onFrame = std::move(onFrame); }
    void start(int durationMs, Easing easing = Easing::easeOut, bool repeat = false);
    void stop();
    bool isRunning() const { return m_running; }
    double value() const { return m_value; }

    static double ease(Easing easing, double t);

Q_SIGNALS:
    void finished();

private:
    friend class FrameClock;
    void frame(qint64 now);
    void shift(qint64 by) { m_start += by; }

    std::function<void(double)> m_onFrame;
    qint64 m_start = 0;
    int m_duration = 0;
    Easing m_easing = Easing::easeOut;
    bool m_repeat = false;
    bool m_running = false;
    double m_value = 0;
};

} // namespace kivo

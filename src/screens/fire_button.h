#pragma once

#include "models/models.h"
#include "widgets/frame_clock.h"

#include <QAbstractButton>

#include <array>

namespace kivo {

// One value from 0 to 1 that moves linearly at one full leg per `durationMs`, on the
// frame clock: run once to a target, or swing back and forth until stopped.
class FlameController : public QObject {
    Q_OBJECT
public:
    FlameController(int durationMs, QObject *parent = nullptr);

    double value() const { return m_value; }
    bool isRunning() const { return m_leg.isRunning(); }
    bool isRepeating() const { return m_repeating; }
    // Heading up (+1), down (-1), or still (0).
    int direction() const;
    int duration() const { return m_duration; }

    // Freezes the value where it is.
    void stop();
    // Stops and puts the value at `v`.
    void set(double v);
    // From the current value to `target` once.
    void runTo(double target);
    // From the current value up to 1 (from 1: down to 0), then back and forth.
    void repeat();

Q_SIGNALS:
    void valueChanged();

private:
    void onFrame(double t);

    Animation m_leg;
    int m_duration;
    double m_value = 0;
    // Once: from m_from to m_to. Repeating: t runs over one up-and-down cycle of twice
    // the duration, starting m_phase into it, so legs follow each other without drift.
    double m_from = 0;
    double m_to = 0;
    double m_phase = 0;
    bool m_repeating = false;
};

// The home screen's power button: the flame over a 220 x 220 tap square. It turns the
// connection state into the state of its five controllers and paints them; clicks
// (taps inside the square, Space, Enter) are the toggle.
class FireButton : public QAbstractButton {
    Q_OBJECT
public:
    enum Controller { outer, middle, inner, brightness, pulse };

    explicit FireButton(VpnStatus status = VpnStatus::disconnected, QWidget *parent = nullptr);

    // A status other than the current one sets the controllers to match it.
    void setStatus(VpnStatus status);
    VpnStatus status() const { return m_status; }
    const FlameController &controller(Controller c) const { return *m_ctrl[c]; }
    // The tap square inside the widget; the rest is room for the glow.
    QRect tapSquare() const;
    // Paints since creation (tests: nothing repaints while idle).
    int paintCount() const { return m_paints; }

    static constexpr int kSquare = 220;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *) override;
    bool hitButton(const QPoint &pos) const override;

private:
    void start();

    VpnStatus m_status;
    std::array<FlameController *, 5> m_ctrl;
    int m_paints = 0;
};

} // namespace kivo

#pragma once

#include "widgets/frame_clock.h"

#include <QColor>
#include <QWidget>

namespace kivo {

// An indeterminate rotating arc. It turns only while it is visible, so a hidden spinner
// keeps no animation on the frame clock.
class Spinner : public QWidget {
    Q_OBJECT
public:
    explicit Spinner(int size = 24, QWidget *parent = nullptr);

    // An invalid colour paints in the palette's highlight (the primary colour).
    void setColor(const QColor &color);
    QColor color() const;
    void setSize(int size);
    int size() const { return m_size; }
    bool isSpinning() const { return m_turn.isRunning(); }

    QSize sizeHint() const override { return {m_size, m_size}; }

    static constexpr int kTurnMs = 1000;

    // The arc itself, shared with the pull-to-refresh indicator: `progress` (0..1) of a
    // full arc, turned by `turn` (0..1 of a revolution).
    static void paintArc(QPainter &p, const QRectF &r, const QColor &color, double turn, double progress);

protected:
    void paintEvent(QPaintEvent *) override;
    void showEvent(QShowEvent *) override;
    void hideEvent(QHideEvent *) override;

private:
    Animation m_turn;
    QColor m_color;
    int m_size;
};

} // namespace kivo

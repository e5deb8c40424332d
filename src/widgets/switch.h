#pragma once

#include "widgets/frame_clock.h"

#include <QAbstractButton>

namespace kivo {

// An on/off switch: a 52 x 32 track whose knob slides across on the frame clock.
class Switch : public QAbstractButton {
    Q_OBJECT
public:
    explicit Switch(QWidget *parent = nullptr);

    // Where the knob is: 0 off, 1 on, in between while it slides.
    double position() const { return m_position; }

    QSize sizeHint() const override { return {52, 32}; }
    QSize minimumSizeHint() const override { return sizeHint(); }

    static constexpr int kSlideMs = 150;

protected:
    void paintEvent(QPaintEvent *) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void slideTo(double target);

    Animation m_slide;
    double m_position = 0;
    double m_from = 0;
    double m_to = 0;
};

} // namespace kivo

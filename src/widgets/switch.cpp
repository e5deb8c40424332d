/*
 * Draws an on/off toggle from one value, `m_position`, which runs from 0 (off) to 1 (on). Every
 * `toggled` signal calls `slideTo`. `slideTo` animates from the current position to the target
 * over `kSlideMs` with ease-in-out, or jumps there when the widget is hidden. Each frame
 * interpolates between `m_from` and `m_to` and repaints. `paintEvent` derives the track colour,
 * the knob colour and the knob's x from that same value.
 */
#include "widgets/switch.h"

#include "theme/app_theme.h"

#include <QKeyEvent>
#include <QPainter>

namespace kivo {

namespace {
constexpr QRgb kKnobOff = 0xFFC4C4D6;

QColor mix(const QColor &a, const QColor &b, double t)
{
    // Linear blend of each channel by `t`, so `t` = 0 gives `a` and `t` = 1 gives `b`. Both
    // colours' alpha is dropped.
    return QColor::fromRgbF(float(a.redF() + (b.redF() - a.redF()) * t), float(a.greenF() + (b.greenF() - a.greenF()) * t),
                            float(a.blueF() + (b.blueF() - a.blueF()) * t));
}
} // namespace

Switch::Switch(QWidget *parent) : QAbstractButton(parent), m_slide(this)
{
    setObjectName(QStringLiteral("switch"));
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    m_slide.setOnFrame([this](double v) {
        m_position = m_from + (m_to - m_from) * v;
        update();
    });
    connect(this, &QAbstractButton::toggled, this, [this](bool on) { slideTo(on ? 1 : 0); });
}

void Switch::slideTo(double target)
{
    // A repeated request for the target already being approached or reached changes nothing. A
    // reversal in mid-slide starts from wherever the knob is now.
    if (target == m_to && (m_slide.isRunning() || m_position == target))
        return;
    m_from = m_position;
    m_to = target;
    // A switch not on screen yet (a page being built) takes its state without sliding.
    if (!isVisible()) {
        m_slide.stop();
        m_position = target;
        update();
        return;
    }
    // The animation runs from 0 to 1, and the frame callback maps that onto `m_from`..`m_to`.
    m_slide.start(kSlideMs, Easing::easeInOut);
}

void Switch::keyPressEvent(QKeyEvent *event)
{
    // Return and Enter toggle like a click. Every other key, Space included, goes to the base
    // class.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        click();
        event->accept();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

void Switch::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled())
        p.setOpacity(0.38);
    // The track is a fixed 52 x 32, centred in whatever size the layout gives the widget.
    const QRectF track = QRectF(0, 0, 52, 32).translated((width() - 52) / 2.0, (height() - 32) / 2.0);
    const double t = m_position;
    p.setPen(Qt::NoPen);
    p.setBrush(mix(QColor::fromRgb(Palette::muted), palette().color(QPalette::Highlight), t));
    p.drawRoundedRect(track, 16, 16);
    if (hasFocus()) {
        p.setPen(QPen(palette().color(QPalette::Highlight).lighter(150), 2));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(track.adjusted(1, 1, -1, -1), 15, 15);
        p.setPen(Qt::NoPen);
    }
    const qreal d = 24;
    // 4 px margin on each side, so a 24 px knob travels 52 - 8 - 24 = 20 px. At `t` = 0.5 the knob
    // sits 4 + 10 = 14 px from the track's left edge.
    const qreal x = track.left() + 4 + (track.width() - 8 - d) * t;
    p.setBrush(mix(QColor::fromRgb(kKnobOff), QColor(Qt::white), t));
    p.drawEllipse(QRectF(x, track.top() + 4, d, d));
}

} // namespace kivo

#pragma once

#include "widgets/frame_clock.h"

#include <QPointer>
#include <QScrollArea>

class QAbstractScrollArea;
class QScrollBar;

namespace kivo {

// The thin bar over the right edge of a scrolling area, in place of the desktop's own: a
// rounded thumb in the text colour that shows while the content moves and for a moment
// after, then fades out. While shown it can be dragged.
class OverlayScrollBar : public QWidget {
    Q_OBJECT
public:
    // Puts one on `area` (its own vertical bar stays hidden and keeps the position).
    static OverlayScrollBar *attach(QAbstractScrollArea *area);

    // 0 hidden .. 1 fully shown.
    double opacity() const { return m_opacity; }
    // Where the thumb is drawn, in the bar's coordinates; empty when nothing scrolls.
    QRect thumbRect() const;

    static constexpr int kHitWidth = 12;
    static constexpr int kThumbWidth = 4;
    static constexpr int kMinThumb = 32;
    static constexpr int kHoldMs = 800;
    static constexpr int kFadeMs = 300;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void enterEvent(QEnterEvent *) override;
    void leaveEvent(QEvent *) override;

private:
    explicit OverlayScrollBar(QAbstractScrollArea *area);
    QScrollBar *bar() const;
    void place();
    // Shown at once, then held and faded out unless the pointer holds it.
    void flash();
    void setOpacity(double opacity);

    QPointer<QAbstractScrollArea> m_area;
    Animation m_fade;
    double m_opacity = 0;
    bool m_hovered = false;
    bool m_dragging = false;
    int m_dragOffset = 0;
};

// A vertically scrolling page: no frame, the content as wide as the area, and the kit's
// overlay bar instead of the desktop's.
class ScrollView : public QScrollArea {
    Q_OBJECT
public:
    explicit ScrollView(QWidget *parent = nullptr);

    OverlayScrollBar *overlayBar() const { return m_bar; }

private:
    OverlayScrollBar *m_bar;
};

} // namespace kivo

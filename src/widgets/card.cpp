/*
 * Paints a rounded surface in an explicit colour or, failing that, in a palette colour that is
 * looked up at paint time, so palette changes show on the next repaint. `paintSurface` is static,
 * so other widgets can draw the same shape; the drop-down box uses it.
 */
#include "widgets/card.h"

#include <QPainter>
#include <QPainterPath>

namespace kivo {

Card::Card(QWidget *parent) : QFrame(parent)
{
    // Style-sheet backgrounds are not drawn, so `paintEvent` alone paints the surface.
    setAttribute(Qt::WA_StyledBackground, false);
}

void Card::setRadius(int radius) { m_radius = radius; update(); }
void Card::setCorners(Corners corners) { m_corners = corners; update(); }
void Card::setFill(const QColor &fill) { m_fill = fill; update(); }
void Card::setFillRole(QPalette::ColorRole role) { m_fillRole = role; update(); }
void Card::setBorder(const QColor &border) { m_border = border; update(); }
void Card::setBorderWidth(qreal width) { m_borderWidth = width; update(); }
void Card::setBorderVisible(bool on) { m_borderVisible = on; update(); }

QColor Card::fill() const
{
    return m_fill.isValid() ? m_fill : palette().color(m_fillRole);
}

QColor Card::border() const
{
    return m_border.isValid() ? m_border : palette().color(QPalette::Mid);
}

void Card::paintSurface(QPainter &p, const QRectF &rect, qreal radius, Corners corners, const QColor &fill,
                        const QColor &border, qreal borderWidth)
{
    p.setRenderHint(QPainter::Antialiasing);
    // The border lies inside the edge: inset the outline by half its width.
    const qreal inset = border.isValid() && borderWidth > 0 ? borderWidth / 2 : 0;
    const QRectF r = rect.adjusted(inset, inset, -inset, -inset);
    QPainterPath path;
    if (corners == Corners::all) {
        path.addRoundedRect(r, radius - inset, radius - inset);
    } else {
        // The radius shrinks by the inset so the curve fits the smaller rect: radius 16 with a
        // border of width 1 gives 15.5 on a rect inset by 0.5.
        const qreal rr = radius - inset;
        // Only the top corners are rounded: the path rises from the bottom-left, arcs over both
        // top corners, drops to the bottom-right and closes, leaving square bottom corners.
        path.moveTo(r.left(), r.bottom());
        path.lineTo(r.left(), r.top() + rr);
        path.arcTo(QRectF(r.left(), r.top(), 2 * rr, 2 * rr), 180, -90);
        path.lineTo(r.right() - rr, r.top());
        path.arcTo(QRectF(r.right() - 2 * rr, r.top(), 2 * rr, 2 * rr), 90, -90);
        path.lineTo(r.right(), r.bottom());
        path.closeSubpath();
    }
    p.fillPath(path, fill);
    // The inset is nonzero only with a valid border and a positive width, so an invalid colour or
    // a width of 0 paints the fill alone.
    if (inset > 0) {
        p.setPen(QPen(border, borderWidth));
        p.setBrush(Qt::NoBrush);
        p.drawPath(path);
    }
}

void Card::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    // A hidden border is passed as an invalid colour, which also drops the inset so the fill
    // reaches the edge.
    paintSurface(p, QRectF(rect()), m_radius, m_corners, fill(), m_borderVisible ? border() : QColor(), m_borderWidth);
}

} // namespace kivo

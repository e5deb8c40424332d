/*
 * Draws a one-unit line in the palette's Mid colour from the indent to the right edge, stretching
 * across the layout's width.
 */
#include "widgets/divider.h"

#include <QPainter>

namespace kivo {

Divider::Divider(int indent, QWidget *parent) : QWidget(parent), m_indent(indent)
{
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void Divider::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(QRect(m_indent, 0, width() - m_indent, 1), palette().color(QPalette::Mid));
}

} // namespace kivo

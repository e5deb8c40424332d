#pragma once
// The colours a widget paints with, as its paint event hands them to the painter: every
// pen and brush that draws a shape or text (solid colours and gradient stops). Pictures
// drawn as pixmaps are not looked into.

#include <QColor>
#include <QSet>

class QWidget;

namespace kivo::test {

// The colours `w` itself paints (its background when it fills one, not its children's).
QSet<QRgb> paintedColours(QWidget *w);

} // namespace kivo::test

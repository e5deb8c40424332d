#pragma once

#include <QPainterPath>
#include <QSizeF>

class QImage;
class QPainter;

namespace kivo {

// The flame of the power button: three nested teardrop layers filled with radial
// gradients, a red glow behind them once the flame is bright enough and an orange glow
// over the core while busy. A pure function of its inputs and the surface size; the
// glows reach beyond the surface by up to haloMargin() on every side, so the caller
// leaves that much room around it.
class FlamePainter {
public:
    FlamePainter(double outerPhase, double middlePhase, double innerPhase, double brightness, double pulse,
                 bool isConnected, bool isBusy);

    // Draws into `p` with the surface's top left at the painter's origin.
    void paint(QPainter &p, const QSizeF &size) const;
    // Any of the five values differs from `previous` (NaN counts as different); the flags do not count.
    bool shouldRepaint(const FlamePainter &previous) const;

    double intensity() const;

    // The three outlines for scale `s` and the design box's corner (ox, oy).
    static QPainterPath outerPath(double s, double ox, double oy);
    static QPainterPath middlePath(double s, double ox, double oy);
    static QPainterPath innerPath(double s, double ox, double oy);

    // How far the glows reach beyond the edges of the surface.
    static int haloMargin() { return 56; }

    // A Gaussian blur of an ARGB32 premultiplied image in place, by three box passes in
    // each direction (the image should carry 3 * sigma of clear padding).
    static void blur(QImage &image, double sigma);

private:
    void glow(QPainter &p, const QPainterPath &path, const QColor &color, double sigma) const;

    double m_outer, m_middle, m_inner, m_brightness, m_pulse;
    bool m_connected, m_busy;
};

} // namespace kivo

/*
 * Draws the power button's flame. Three teardrop outlines, defined in a 100-unit design box, are
 * scaled onto the surface. Each is swayed by a rotation and a vertical stretch about its own base,
 * then filled with a radial gradient whose opacity follows intensity(). Glows are drawn apart from
 * the layers: the outline is filled into a quarter-resolution premultiplied image, blurred by
 * three box passes along rows and then columns, and drawn back scaled up. paint() drives
 * everything, using the path builders, intensity() and glow(); blur() relies on boxSizes() and
 * boxPass().
 */
#include "screens/flame_painter.h"

#include <QImage>
#include <QPainter>
#include <QRadialGradient>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

namespace kivo {

namespace {

const QColor kRed(239, 35, 60);
const QColor kOrange(255, 107, 53);
const QColor kViolet(124, 58, 237);
const QColor kYellow(255, 217, 61);
const QColor kWhite(255, 255, 255);

// The glows are soft: drawn and blurred at a quarter of the resolution, they look the same
// and cost a sixteenth.
constexpr int kGlowScale = 4;

QColor withOpacity(QColor c, double opacity)
{
    c.setAlphaF(float(std::clamp(opacity, 0.0, 1.0)));
    return c;
}

struct Point {
    double x, y;
};

// A move, four cubic segments and a close, from design units onto the surface.
QPainterPath teardrop(double s, double ox, double oy, Point start, const std::array<std::array<Point, 3>, 4> &segs)
{
    // Maps a design point onto the surface. With s = 2 and (ox, oy) = (10, 14), the start point
    // (50, 95) lands at (110, 204).
    auto at = [&](Point pt) { return QPointF(ox + pt.x * s, oy + pt.y * s); };
    QPainterPath path;
    path.moveTo(at(start));
    for (const auto &seg : segs)
        path.cubicTo(at(seg[0]), at(seg[1]), at(seg[2]));
    path.closeSubpath();
    return path;
}

// Widths of three boxes whose repeated average approximates a Gaussian of `sigma`.
std::array<int, 3> boxSizes(double sigma)
{
    constexpr int n = 3;
    // The box width that, used for all three passes, would add up to a variance of sigma squared.
    // For sigma 4.5: 12 * 20.25 / 3 + 1 = 82, whose root is about 9.06, so wl = 9 and wu = 11.
    const double ideal = std::sqrt(12.0 * sigma * sigma / n + 1);
    int wl = int(std::floor(ideal));
    // Widths must be odd so that each box centres on a pixel, with radius (size - 1) / 2.
    if (wl % 2 == 0)
        --wl;
    wl = std::max(1, wl);
    const int wu = wl + 2;
    const double mIdeal = (12 * sigma * sigma - n * wl * wl - 4.0 * n * wl - 3.0 * n) / (-4.0 * wl - 4);
    // m is how many passes use the lower width; the rest use wl + 2, so the total variance comes
    // close to sigma squared. For sigma 4.5, (243 - 243 - 108 - 9) / -40 = 2.925 rounds to 3,
    // giving 9, 9, 9. For sigma 6.25, wl = 11 and m rounds from 0.80 to 1, giving 11, 13, 13.
    const int m = int(std::lround(mIdeal));
    std::array<int, 3> sizes{};
    for (int i = 0; i < n; ++i)
        sizes[i] = i < m ? wl : wu;
    return sizes;
}

// One running-average pass of radius r along lines of `count` pixels spaced `step` apart.
void boxPass(const uchar *src, uchar *dst, int lines, int count, qsizetype lineStride, qsizetype step, int r)
{
    // A zero radius still copies every pixel, because blur() always reads the next pass from dst.
    if (r <= 0) {
        for (int l = 0; l < lines; ++l)
            for (int i = 0; i < count; ++i)
                std::memcpy(dst + l * lineStride + i * step, src + l * lineStride + i * step, 4);
        return;
    }
    const int width = 2 * r + 1;
    for (int l = 0; l < lines; ++l) {
        const uchar *in = src + l * lineStride;
        uchar *out = dst + l * lineStride;
        // The first pixel's window spans -r to r; only pixels 0..r exist, and the rest count as
        // zero.
        std::array<int, 4> sum{};
        // Outside the line counts as clear.
        for (int i = 0; i <= r && i < count; ++i)
            for (int c = 0; c < 4; ++c)
                sum[c] += in[i * step + c];
        for (int i = 0; i < count; ++i) {
            for (int c = 0; c < 4; ++c)
                out[i * step + c] = uchar((sum[c] + width / 2) / width);
            // After pixel i is written, the window slides to i + 1: pixel i + r + 1 enters and
            // pixel i - r leaves. Each output therefore costs the same work whatever r is.
            const int add = i + r + 1, drop = i - r;
            if (add < count)
                for (int c = 0; c < 4; ++c)
                    sum[c] += in[add * step + c];
            if (drop >= 0)
                for (int c = 0; c < 4; ++c)
                    sum[c] -= in[drop * step + c];
        }
    }
}

} // namespace

FlamePainter::FlamePainter(double outerPhase, double middlePhase, double innerPhase, double brightness, double pulse,
                           bool isConnected, bool isBusy)
    : m_outer(outerPhase), m_middle(middlePhase), m_inner(innerPhase), m_brightness(brightness), m_pulse(pulse),
      m_connected(isConnected), m_busy(isBusy)
{
}

QPainterPath FlamePainter::outerPath(double s, double ox, double oy)
{
    // The outer outline spans 5 to 95 on both axes and starts and ends at its bottom point (50,
    // 95), which paint() uses as this layer's pivot.
    return teardrop(s, ox, oy, {50, 95},
                    {{{{{20, 95}, {5, 70}, {5, 50}}},
                      {{{5, 30}, {20, 10}, {50, 5}}},
                      {{{80, 10}, {95, 30}, {95, 50}}},
                      {{{95, 70}, {80, 95}, {50, 95}}}}});
}

QPainterPath FlamePainter::middlePath(double s, double ox, double oy)
{
    // The middle outline spans 20 to 80 across and 15 to 85 down, with its base at (50, 85).
    return teardrop(s, ox, oy, {50, 85},
                    {{{{{30, 85}, {20, 65}, {20, 50}}},
                      {{{20, 35}, {30, 20}, {50, 15}}},
                      {{{70, 20}, {80, 35}, {80, 50}}},
                      {{{80, 65}, {70, 85}, {50, 85}}}}});
}

QPainterPath FlamePainter::innerPath(double s, double ox, double oy)
{
    // The inner outline spans 32 to 68 across and 28 to 75 down, with its base at (50, 75).
    return teardrop(s, ox, oy, {50, 75},
                    {{{{{38, 75}, {32, 62}, {32, 52}}},
                      {{{32, 42}, {38, 32}, {50, 28}}},
                      {{{62, 32}, {68, 42}, {68, 52}}},
                      {{{68, 62}, {62, 75}, {50, 75}}}}});
}

double FlamePainter::intensity() const
{
    // Connected gives 0.25 at brightness 0 up to 1.0 at brightness 1. Busy gives 0.3 to 0.8 with
    // the pulse. Any other state stays at a dim 0.15.
    if (m_connected)
        return m_brightness * 0.75 + 0.25;
    if (m_busy)
        return m_pulse * 0.5 + 0.3;
    return 0.15;
}

bool FlamePainter::shouldRepaint(const FlamePainter &previous) const
{
    // `!=` is true when either side is NaN.
    return m_outer != previous.m_outer || m_middle != previous.m_middle || m_inner != previous.m_inner ||
           m_brightness != previous.m_brightness || m_pulse != previous.m_pulse;
}

void FlamePainter::blur(QImage &image, double sigma)
{
    if (sigma <= 0 || image.isNull())
        return;
    Q_ASSERT(image.format() == QImage::Format_ARGB32_Premultiplied);
    QImage tmp(image.size(), image.format());
    const int w = image.width(), h = image.height();
    const qsizetype stride = image.bytesPerLine();
    // Rows go from image into tmp, then columns go from tmp back into image, once per box size.
    // Swapping stride and step lets one boxPass serve both directions.
    for (const int size : boxSizes(sigma)) {
        const int r = (size - 1) / 2;
        boxPass(image.constBits(), tmp.bits(), h, w, stride, 4, r);   // along rows
        boxPass(tmp.constBits(), image.bits(), w, h, 4, stride, r);   // along columns
    }
}

void FlamePainter::glow(QPainter &p, const QPainterPath &path, const QColor &color, double sigma) const
{
    // A fully clear colour, such as the busy glow at pulse 0, skips the image and blur work
    // altogether.
    if (color.alpha() == 0)
        return;
    // Three sigma of padding on each side holds nearly all of the blur, so the blur is not cut off
    // at the image edge.
    const double pad = 3 * sigma;
    const QRectF area = path.boundingRect().adjusted(-pad, -pad, pad, pad);
    // Quarter size plus one pixel of slack. An area 300 units wide becomes ceil(75) + 1 = 76
    // pixels, drawn back over 304 units.
    const QSize pixels(int(std::ceil(area.width() / kGlowScale)) + 1, int(std::ceil(area.height() / kGlowScale)) + 1);
    QImage mask(pixels, QImage::Format_ARGB32_Premultiplied);
    mask.fill(Qt::transparent);
    {
        QPainter m(&mask);
        m.setRenderHint(QPainter::Antialiasing);
        // Scaling and then translating by the area's corner maps that corner to the mask's origin
        // at a quarter of the size.
        m.scale(1.0 / kGlowScale, 1.0 / kGlowScale);
        m.translate(-area.topLeft());
        m.fillPath(path, color);
    }
    blur(mask, sigma / kGlowScale);
    p.save();
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    // The mask is stretched back up by kGlowScale with smooth sampling, which smooths the coarse
    // quarter-resolution pixels.
    p.drawImage(QRectF(area.topLeft(), QSizeF(pixels) * kGlowScale), mask);
    p.restore();
}

void FlamePainter::paint(QPainter &p, const QSizeF &size) const
{
    const double W = size.width(), H = size.height();
    // The design box takes 100/110 of the width, is centred, and is shifted down by 2 units. For W
    // = H = 220: s = 2, L = 200, ox = 10, oy = 14.
    const double s = W / 110;
    const double L = 100 * s;
    const double ox = (W - L) / 2;
    const double oy = (H - L) / 2 + 2 * s;
    const double I = intensity();
    const double o = m_outer, m = m_middle, i = m_inner, pl = m_pulse;

    struct Sway {
        double rotation = 0, scale = 1;
    };
    Sway outer, middle, inner;
    // Phases of 0..1 map to ranges centred on rest. When connected, the outer layer turns
    // -0.04..0.04 rad and its height runs 0.94..1.06. When busy, the layers turn less and add the
    // pulse to their height. Any other state keeps rotation 0 and scale 1.
    if (m_connected) {
        outer = {o * 0.08 - 0.04, 0.12 * o + 1 - 0.06};
        middle = {m * 0.06 - 0.03, m * 0.15 + 1 - 0.075};
        inner = {i * 0.04 - 0.02, 0.18 * i + 1 - 0.09};
    } else if (m_busy) {
        outer = {o * 0.03 - 0.015, 0.08 * pl + 1 - 0.04 + o * 0.03 - 0.015};
        middle = {m * 0.02 - 0.01, 0.1 * pl + 1 - 0.05 + 0.04 * m - 0.02};
        inner = {i * 0.015 - 0.0075, pl * 0.12 + 1 - 0.06 + 0.05 * i - 0.025};
    }

    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);

    // The idle intensity of 0.15 stays below this threshold, so only connected or busy flames get
    // the red halo.
    if (I > 0.2)
        glow(p, outerPath(s, ox, oy), withOpacity(kRed, (I - 0.15) * 0.4), 18);

    const QRectF box(ox, oy, L, L);
    // All three gradients share a centre 90% of the way down the box, near the flame's base. Each
    // radius is a fraction of the box side: 200, 160 and 120 for L = 200.
    const QPointF centre(ox + L / 2, oy + L * 0.9);
    auto layer = [&](const QPainterPath &path, double pivotY, const Sway &sway, double radius,
                     const QGradientStops &stops) {
        p.save();
        // The pivot is the layer's bottom point, so rotation and stretch keep the base in place
        // and move the tip. Sway rotations are kept in radians, hence the conversion.
        const QPointF pivot(ox + 50 * s, oy + pivotY * s);
        p.translate(pivot);
        p.rotate(sway.rotation * 180.0 / M_PI);
        p.scale(1, sway.scale);
        p.translate(-pivot);
        QRadialGradient g(centre, radius * std::min(box.width(), box.height()));
        g.setStops(stops);
        g.setSpread(QGradient::PadSpread);
        p.fillPath(path, g);
        p.restore();
    };
    layer(outerPath(s, ox, oy), 95, outer, 1.0,
          {{0.0, withOpacity(kOrange, 0.9 * I)}, {0.5, withOpacity(kRed, 0.9 * I)}, {1.0, withOpacity(kViolet, 0.9 * I)}});
    layer(middlePath(s, ox, oy), 85, middle, 0.8, {{0.0, withOpacity(kYellow, I)}, {1.0, withOpacity(kOrange, I)}});
    layer(innerPath(s, ox, oy), 75, inner, 0.6, {{0.0, withOpacity(kWhite, I)}, {1.0, withOpacity(kYellow, I)}});

    if (m_busy) {
        p.save();
        // The glow is stretched up to 15% taller about (50, 70) as the pulse grows. At pulse 0 its
        // colour is clear, so glow() returns at once.
        const QPointF pivot(ox + 50 * s, oy + 70 * s);
        p.translate(pivot);
        p.scale(1, 1 + pl * 0.15);
        p.translate(-pivot);
        glow(p, innerPath(s, ox, oy), withOpacity(kOrange, 0.2 * pl), 25);
        p.restore();
    }
    p.restore();
}

} // namespace kivo

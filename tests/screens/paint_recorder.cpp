/*
 * Finds which colours a widget paints, without producing pixels. paintedColours renders the widget
 * into a RecordingDevice, whose engine draws nothing. Qt passes pen and brush changes to
 * updateState, which keeps the current ones. Each shape or text call then adds their colours to a
 * set that the caller receives.
 */
#include "screens/paint_recorder.h"

#include <QBrush>
#include <QGradient>
#include <QPaintDevice>
#include <QPaintEngine>
#include <QPen>
#include <QWidget>

namespace kivo::test {

namespace {

// Draws nothing; notes the colour of every pen and brush a drawing call uses.
class RecordingEngine : public QPaintEngine {
public:
    RecordingEngine() : QPaintEngine(QPaintEngine::AllFeatures) {}

    // ARGB values; repeats collapse in the set.
    QSet<QRgb> colours;

    bool begin(QPaintDevice *) override { return true; }
    bool end() override { return true; }
    Type type() const override { return QPaintEngine::User; }

    // Qt reports only what changed, so the last pen and brush are kept for the draw calls that
    // follow.
    void updateState(const QPaintEngineState &state) override
    {
        if (state.state() & QPaintEngine::DirtyPen)
            m_pen = state.pen();
        if (state.state() & QPaintEngine::DirtyBrush)
            m_brush = state.brush();
    }

    void drawPath(const QPainterPath &) override
    {
        notePen();
        noteBrush();
    }
    void drawPolygon(const QPointF *, int, PolygonDrawMode mode) override
    {
        notePen();
        // A polyline is an open outline and is never filled, so only the pen counts.
        if (mode != PolylineMode)
            noteBrush();
    }
    void drawPolygon(const QPoint *, int, PolygonDrawMode mode) override
    {
        notePen();
        if (mode != PolylineMode)
            noteBrush();
    }
    void drawRects(const QRectF *, int) override
    {
        notePen();
        noteBrush();
    }
    void drawRects(const QRect *, int) override
    {
        notePen();
        noteBrush();
    }
    void drawEllipse(const QRectF &) override
    {
        notePen();
        noteBrush();
    }
    void drawLines(const QLineF *, int) override { notePen(); }
    void drawLines(const QLine *, int) override { notePen(); }
    void drawPoints(const QPointF *, int) override { notePen(); }
    // Text is recorded in the pen's colour.
    void drawTextItem(const QPointF &, const QTextItem &) override { notePen(); }
    // Pixmaps and images are ignored: their pixel colours never reach the set.
    void drawPixmap(const QRectF &, const QPixmap &, const QRectF &) override {}
    void drawTiledPixmap(const QRectF &, const QPixmap &, const QPointF &) override {}
    void drawImage(const QRectF &, const QImage &, const QRectF &, Qt::ImageConversionFlags) override {}

private:
    void note(const QBrush &b)
    {
        if (b.style() == Qt::NoBrush)
            return;
        // A gradient records each stop's colour rather than the brush's single colour.
        if (const QGradient *g = b.gradient()) {
            for (const QGradientStop &stop : g->stops())
                colours.insert(stop.second.rgba());
            return;
        }
        colours.insert(b.color().rgba());
    }
    void notePen()
    {
        // A pen's colour lives in its brush; a NoPen pen draws nothing, so it adds nothing.
        if (m_pen.style() != Qt::NoPen)
            note(m_pen.brush());
    }
    void noteBrush() { note(m_brush); }

    QPen m_pen;
    QBrush m_brush;
};

class RecordingDevice : public QPaintDevice {
public:
    explicit RecordingDevice(QSize size) : m_size(size) {}
    ~RecordingDevice() override = default;

    // This is a const method that hands out a mutable engine, which is why m_engine is declared
    // mutable.
    QPaintEngine *paintEngine() const override { return &m_engine; }
    QSet<QRgb> colours() const { return m_engine.colours; }

protected:
    int metric(PaintDeviceMetric m) const override
    {
        switch (m) {
        case PdmWidth: return m_size.width();
        case PdmHeight: return m_size.height();
        // Millimetres at 96 dpi, since 254/960 is 25.4/96; with integer division a 400 px width
        // gives 101600 / 960 = 105.
        case PdmWidthMM: return m_size.width() * 254 / 960;
        case PdmHeightMM: return m_size.height() * 254 / 960;
        case PdmNumColors: return INT_MAX;
        case PdmDepth: return 32;
        case PdmDpiX:
        case PdmDpiY:
        case PdmPhysicalDpiX:
        case PdmPhysicalDpiY: return 96;
        case PdmDevicePixelRatio: return 1;
        case PdmDevicePixelRatioScaled: return int(QPaintDevice::devicePixelRatioFScale());
        }
        return 0;
    }

private:
    QSize m_size;
    mutable RecordingEngine m_engine;
};

} // namespace

QSet<QRgb> paintedColours(QWidget *w)
{
    // A zero-sized widget still gets a device of at least 1 px; for example, 0 x 50 becomes 1 x
    // 50.
    RecordingDevice device(w->size().expandedTo(QSize(1, 1)));
    // An empty region renders the whole widget. With no render flags, neither the window
    // background nor child widgets are drawn.
    w->render(&device, QPoint(), QRegion(), QWidget::RenderFlags());
    return device.colours();
}

} // namespace kivo::test

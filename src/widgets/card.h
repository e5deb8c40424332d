#pragma once

#include <QColor>
#include <QFrame>
#include <QPalette>

class QPainter;

namespace kivo {

// A rounded surface: by default the theme's card (radius 16, card fill, a 1-unit border
// in the divider colour drawn inside the edge). Sheets and dialogs use it with other corners.
class Card : public QFrame {
    Q_OBJECT
public:
    enum class Corners { all, top };

    explicit Card(QWidget *parent = nullptr);

    void setRadius(int radius);
    void setCorners(Corners corners);
    // An explicit fill or border; an invalid colour goes back to the palette's.
    void setFill(const QColor &fill);
    void setFillRole(QPalette::ColorRole role);
    void setBorder(const QColor &border);
    void setBorderWidth(qreal width);
    void setBorderVisible(bool on);

    QColor fill() const;
    QColor border() const;
    int radius() const { return m_radius; }

    static void paintSurface(QPainter &p, const QRectF &rect, qreal radius, Corners corners, const QColor &fill,
                             const QColor &border, qreal borderWidth);

protected:
    void paintEvent(QPaintEvent *) override;

private:
    int m_radius = 16;
    Corners m_corners = Corners::all;
    QColor m_fill, m_border;
    QPalette::ColorRole m_fillRole = QPalette::AlternateBase;
    qreal m_borderWidth = 1;
    bool m_borderVisible = true;
};

} // namespace kivo

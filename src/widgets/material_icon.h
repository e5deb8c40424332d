#pragma once

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QPixmap>
#include <QString>
#include <QWidget>

namespace kivo {

// Material Icons, looked up by their names ("cloud_off", "arrow_back").
class MaterialIcons {
public:
    // 0 for a name the font does not have.
    static char32_t codepoint(const QString &name);
    static QString glyph(const QString &name);
    static QFont font(int pixelSize);
    static QPixmap pixmap(const QString &name, int pixelSize, const QColor &color, qreal dpr = 1.0);
    static QIcon icon(const QString &name, int pixelSize, const QColor &color);
};

// One icon drawn in a fixed colour, or in a role of the palette it has when it paints (the
// text colour unless told otherwise), so that it follows the theme it sits in.
class IconView : public QWidget {
    Q_OBJECT
public:
    explicit IconView(const QString &name = {}, int pixelSize = 24, QWidget *parent = nullptr);

    void setName(const QString &name);
    QString name() const { return m_name; }
    // A fixed colour; an invalid one goes back to the palette's role.
    void setColor(const QColor &color);
    void setColorRole(QPalette::ColorRole role);
    // What it paints with now.
    QColor color() const;
    void setPixelSize(int pixelSize);
    QSize sizeHint() const override { return {m_size, m_size}; }

protected:
    void paintEvent(QPaintEvent *) override;

private:
    QString m_name;
    int m_size;
    QColor m_color; // invalid: the palette's
    QPalette::ColorRole m_role = QPalette::WindowText;
};

} // namespace kivo

/*
 * Maps Material Icons names to code points and renders them with the icon font. The name table and
 * the font family are each built once, on first use; glyph, font, pixmap and icon build on those,
 * and IconView paints one glyph in either a fixed colour or a palette role resolved at paint time.
 */
#include "widgets/material_icon.h"

#include <QFontDatabase>
#include <QHash>
#include <QPainter>

#include <cstddef>
#include <cstdint>

namespace kivo {

namespace detail {
struct MaterialCodepoint {
    const char *name;
    std::uint32_t codepoint;
};
extern const MaterialCodepoint kMaterialCodepoints[];
extern const std::size_t kMaterialCodepointCount;
} // namespace detail

namespace {

const QHash<QString, char32_t> &table()
{
    // Built once, on the first call, from the name and code point array; names are read as
    // Latin-1.
    static const QHash<QString, char32_t> t = [] {
        QHash<QString, char32_t> h;
        h.reserve(int(detail::kMaterialCodepointCount));
        for (std::size_t i = 0; i < detail::kMaterialCodepointCount; ++i)
            h.insert(QString::fromLatin1(detail::kMaterialCodepoints[i].name), detail::kMaterialCodepoints[i].codepoint);
        return h;
    }();
    return t;
}

QString family()
{
    static const QString f = [] {
        // If registering the font resource fails, the family list is empty and the name falls back
        // to "Material Icons".
        const int id = QFontDatabase::addApplicationFont(QStringLiteral(":/fonts/MaterialIcons-Regular.ttf"));
        const QStringList families = QFontDatabase::applicationFontFamilies(id);
        return families.isEmpty() ? QStringLiteral("Material Icons") : families.first();
    }();
    return f;
}

} // namespace

char32_t MaterialIcons::codepoint(const QString &name)
{
    // An unknown name gives 0, which glyph turns into an empty string, so nothing is drawn.
    return table().value(name, 0);
}

QString MaterialIcons::glyph(const QString &name)
{
    const char32_t cp = codepoint(name);
    return cp ? QString::fromUcs4(&cp, 1) : QString();
}

QFont MaterialIcons::font(int pixelSize)
{
    QFont f(family());
    f.setPixelSize(pixelSize);
    // Without merging, a missing glyph is not borrowed from another font.
    f.setStyleStrategy(QFont::NoFontMerging);
    return f;
}

QPixmap MaterialIcons::pixmap(const QString &name, int pixelSize, const QColor &color, qreal dpr)
{
    // The physical size is the logical size times dpr: 24 px at dpr 2 gives a 48 × 48 pixmap,
    // while drawing uses the 24 px logical rect.
    QPixmap pm(QSize(pixelSize, pixelSize) * dpr);
    pm.setDevicePixelRatio(dpr);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setFont(font(pixelSize));
    p.setPen(color);
    p.drawText(QRect(0, 0, pixelSize, pixelSize), Qt::AlignCenter, glyph(name));
    return pm;
}

QIcon MaterialIcons::icon(const QString &name, int pixelSize, const QColor &color)
{
    return QIcon(pixmap(name, pixelSize, color, 2.0));
}

IconView::IconView(const QString &name, int pixelSize, QWidget *parent) : QWidget(parent), m_name(name), m_size(pixelSize)
{
    setFixedSize(pixelSize, pixelSize);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void IconView::setName(const QString &name)
{
    if (name == m_name)
        return;
    m_name = name;
    update();
}

void IconView::setColor(const QColor &color)
{
    if (color == m_color)
        return;
    m_color = color;
    update();
}

void IconView::setColorRole(QPalette::ColorRole role)
{
    // Clearing the fixed colour lets color() fall back to the role.
    m_color = QColor();
    m_role = role;
    update();
}

QColor IconView::color() const
{
    // Resolved on each call, so a palette change shows on the next paint.
    return m_color.isValid() ? m_color : palette().color(m_role);
}

void IconView::setPixelSize(int pixelSize)
{
    m_size = pixelSize;
    setFixedSize(pixelSize, pixelSize);
    update();
}

void IconView::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setFont(MaterialIcons::font(m_size));
    p.setPen(color());
    p.drawText(rect(), Qt::AlignCenter, MaterialIcons::glyph(m_name));
}

} // namespace kivo

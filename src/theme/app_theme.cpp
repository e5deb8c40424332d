#include "theme/app_theme.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QStyleFactory>
#include <QWidget>

namespace kivo {

namespace {

struct Scale {
    int size;
    QFont::Weight weight;
    bool plain; // the desktop's default family instead of Inter
};

// The standard type scale; the plain roles keep only a colour and so fall back to the
// desktop's font (title large keeps its bold weight).
constexpr std::array<Scale, kTextRoleCount> kScale{{
    {57, QFont::Normal, false}, {45, QFont::Normal, false}, {36, QFont::Normal, false},
    {32, QFont::Normal, false}, {28, QFont::Normal, false}, {24, QFont::Normal, false},
    {22, QFont::Bold, true},    {16, QFont::Medium, false}, {14, QFont::Medium, false},
    {16, QFont::Normal, true},  {14, QFont::Normal, true},  {12, QFont::Normal, true},
    {14, QFont::Medium, true},  {12, QFont::Medium, false}, {11, QFont::Medium, false},
}};

QFont makeFont(const QStringList &families, int pixelSize, QFont::Weight weight)
{
    QFont f;
    f.setFamilies(families);
    f.setPixelSize(pixelSize);
    f.setWeight(weight);
    return f;
}

} // namespace

QColor withOpacity(QColor c, double opacity)
{
    c.setAlphaF(float(opacity));
    return c;
}

void setTextColor(QWidget *w, const QColor &c)
{
    QPalette p = w->palette();
    p.setColor(QPalette::WindowText, c);
    w->setPalette(p);
}

QString AppTheme::interFamily()
{
    return QStringLiteral("Inter");
}

QFont AppTheme::defaultFont()
{
#ifdef Q_OS_WIN
    QFont f(QStringLiteral("Segoe UI"));
    const QString family = f.family();
#else
    QFont f = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    // The desktop's generic name ("Sans Serif") as the face it stands for here: a list of
    // families takes only faces that exist by that name.
    const QString family = QFontInfo(f).family();
#endif
    // Where the desktop lacks its own default (Segoe UI under Wine) the bundled Inter
    // stands in, never the system's substitute, which may be a serif.
    f.setFamilies({family, interFamily()});
    return f;
}

void AppTheme::prepareApplication()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    // Fusion draws every stock control from the palette, on every desktop; style sheets
    // would fight the per-page palettes (replacing one restores the palette it found).
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    if (!QFontDatabase::families().contains(interFamily())) {
        for (const char *name : {"Inter-Regular", "Inter-Medium", "Inter-SemiBold", "Inter-Bold"})
            QFontDatabase::addApplicationFont(QStringLiteral(":/fonts/%1.otf").arg(QLatin1String(name)));
    }
    // Also for what lies outside the themed window (the tray's menu, tooltips).
    QFont appFont = QApplication::font();
    appFont.setFamilies(defaultFont().families());
    QApplication::setFont(appFont);
}

Theme AppTheme::theme(bool dark)
{
    Theme t;
    t.dark = dark;
    const QColor white(Qt::white), black(Qt::black);
    t.scheme.primary = QColor::fromRgb(Palette::primary);
    t.scheme.onPrimary = dark ? black : white;
    t.scheme.secondary = QColor::fromRgb(Palette::cyan);
    t.scheme.onSecondary = black;
    t.scheme.error = QColor::fromRgb(Palette::red);
    t.scheme.onError = dark ? black : white;
    t.scheme.surface = dark ? QColor::fromRgb(0xFF111119) : white;
    t.scheme.onSurface = dark ? QColor::fromRgb(0xFFF2F2FF) : QColor::fromRgb(0xFF1A1A2E);
    t.scheme.background = dark ? QColor::fromRgb(0xFF121212) : white;
    t.scheme.onBackground = dark ? white : black;

    t.pageBackground = dark ? QColor::fromRgb(0xFF090910) : QColor::fromRgb(0xFFF5F6FF);
    t.cardFill = dark ? QColor::fromRgb(0xFF18181F) : QColor::fromRgb(0xFFE8E9FF);
    t.divider = dark ? QColor::fromRgb(0xFF26263A) : QColor::fromRgb(0xFFD0D4FF);
    t.text = dark ? QColor::fromRgb(0xFFF2F2FF) : QColor::fromRgb(0xFF1A1A2E);
    t.hint = dark ? QColor::fromRgb(0xFF3E3E5C) : QColor::fromRgb(0xFF9EA0C1);
    t.canvas = dark ? QColor::fromRgb(0xFF111119) : white;
    t.sheetBackground = t.canvas;

    const QStringList plainFamilies = defaultFont().families();
    const QStringList inter{interFamily()};
    for (int i = 0; i < kTextRoleCount; ++i) {
        const Scale &s = kScale[i];
        t.textStyles[i] = TextStyle{makeFont(s.plain ? plainFamilies : inter, s.size, s.weight), t.text};
    }
    t.appBarTitle = makeFont(inter, 18, QFont::Bold);
    return t;
}

QPalette Theme::palette() const
{
    QPalette p;
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        p.setColor(group, QPalette::Window, pageBackground);
        p.setColor(group, QPalette::WindowText, text);
        p.setColor(group, QPalette::Base, canvas);
        p.setColor(group, QPalette::AlternateBase, cardFill);
        p.setColor(group, QPalette::Button, cardFill);
        p.setColor(group, QPalette::ButtonText, text);
        p.setColor(group, QPalette::Text, text);
        p.setColor(group, QPalette::PlaceholderText, hint);
        p.setColor(group, QPalette::Mid, divider);
        p.setColor(group, QPalette::Highlight, scheme.primary);
        p.setColor(group, QPalette::HighlightedText, scheme.onPrimary);
        p.setColor(group, QPalette::BrightText, scheme.error);
        p.setColor(group, QPalette::Link, scheme.primary);
        p.setColor(group, QPalette::ToolTipBase, cardFill);
        p.setColor(group, QPalette::ToolTipText, text);
    }
    QColor disabledText = text;
    disabledText.setAlphaF(0.38f);
    p.setColor(QPalette::Disabled, QPalette::WindowText, disabledText);
    p.setColor(QPalette::Disabled, QPalette::Text, disabledText);
    p.setColor(QPalette::Disabled, QPalette::ButtonText, disabledText);
    return p;
}

void AppTheme::apply(QWidget *root, const Theme &theme)
{
    root->setPalette(theme.palette());
    root->setFont(theme.style(TextRole::bodyMedium).font);
}

} // namespace kivo

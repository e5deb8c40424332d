#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QString>

#include <array>

class QWidget;

namespace kivo {

// The fixed colours that screens use directly, whatever the mode.
namespace Palette {
inline constexpr QRgb primary = 0xFF7C6FFF;   // accents, selected states, primary buttons, links
inline constexpr QRgb cyan = 0xFF00CFFF;      // secondary accent
inline constexpr QRgb red = 0xFFFF4757;       // errors, disconnected or failed, destructive actions
inline constexpr QRgb green = 0xFF00E676;     // connected, successes
inline constexpr QRgb darkCard = 0xFF18181F;  // dark card fill
inline constexpr QRgb muted = 0xFF3E3E5C;     // disabled texts, hints, unselected controls
inline constexpr QRgb secondaryText = 0xFF8A8AAA;
inline constexpr QRgb appPage = 0xFF0F0F1E;   // the loading, error and maintenance pages
inline constexpr QRgb orange = 0xFFFF9800;
inline constexpr QRgb darkSurface = 0xFF26263A; // dark buttons and notices, in both modes
} // namespace Palette

// The fifteen roles of the type scale.
enum class TextRole {
    displayLarge, displayMedium, displaySmall,
    headlineLarge, headlineMedium, headlineSmall,
    titleLarge, titleMedium, titleSmall,
    bodyLarge, bodyMedium, bodySmall,
    labelLarge, labelMedium, labelSmall,
};
inline constexpr int kTextRoleCount = 15;

struct ColorScheme {
    QColor primary, onPrimary, secondary, onSecondary, error, onError, surface, onSurface, background, onBackground;
};

struct TextStyle {
    QFont font;
    QColor color;
};

// The whole look of one mode. Widgets of the kit paint from the palette it sets (which
// children inherit), so a page can carry a theme of its own.
struct Theme {
    bool dark = true;
    ColorScheme scheme;
    QColor pageBackground, cardFill, divider, text, hint, canvas, sheetBackground;
    std::array<TextStyle, kTextRoleCount> textStyles;
    QFont appBarTitle;

    static constexpr int cardRadius = 16;
    static constexpr int sheetRadius = 24;

    const TextStyle &style(TextRole role) const { return textStyles[static_cast<int>(role)]; }
    QFont font(TextRole role) const { return style(role).font; }

    // Window: page background; Base: canvas (sheets, dialogs); AlternateBase and Button:
    // card fill; Mid: divider and card borders; Text, WindowText, ButtonText: the text
    // colour; PlaceholderText: hint; Highlight: primary; BrightText: error.
    QPalette palette() const;
};

// `c` at `opacity` (0 to 1).
QColor withOpacity(QColor c, double opacity);
// Sets the text colour of `w` (and of its children that set none of their own).
void setTextColor(QWidget *w, const QColor &c);

class AppTheme {
public:
    // The theme for the dark or the light mode; each call builds a new one.
    static Theme theme(bool dark);
    // Sets `theme`'s palette and font on `root` and its children.
    static void apply(QWidget *root, const Theme &theme);

    // The typeface of the styled roles, and the desktop's default for the plain ones
    // (with Inter after it, for a desktop that lacks its own default).
    static QString interFamily();
    static QFont defaultFont();
    // Once per program, before the first widget: the palette-driven style, the bundled
    // typefaces where the desktop lacks them, and the application's font families.
    static void prepareApplication();
};

} // namespace kivo

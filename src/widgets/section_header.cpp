/*
 * Sets up the section title label: the theme's labelMedium font in bold with extra absolute letter
 * spacing, the secondary text colour, and a 20-unit margin above.
 */
#include "widgets/section_header.h"

#include "theme/app_theme.h"

namespace kivo {

SectionHeader::SectionHeader(const QString &text, QWidget *parent) : ElidedLabel(text, parent)
{
    setObjectName(QStringLiteral("sectionHeader"));
    QFont f = AppTheme::theme(true).font(TextRole::labelMedium);
    f.setWeight(QFont::Bold);
    f.setLetterSpacing(QFont::AbsoluteSpacing, kLetterSpacing);
    setFont(f);
    setColor(QColor::fromRgb(Palette::secondaryText));
    setContentsMargins(16, 20, 16, 8);
}

} // namespace kivo

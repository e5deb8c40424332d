#include "widgets/section_header.h"

#include "theme/app_theme.h"

namespace kivo {

SectionHeader::SectionHeader(const QString &text, QWidget *parent) : ElidedLabel(text, parent)
{
    setObjectName(QStringLiteral("sectionHeader"));
    setFont(AppTheme::theme(true).font(TextRole::labelLarge));
    setColor(QColor::fromRgb(Palette::secondaryText));
    setContentsMargins(16, 20, 16, 8);
}

} // namespace kivo

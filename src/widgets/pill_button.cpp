/*
 * Draws and drives a fully rounded push button in three variants. The colour helpers accent,
 * mutedColor and foreground feed both the painting and the child spinner, so every change that can
 * alter the text colour (variant, colour, busy state, enabled or palette change) passes
 * foreground() to the spinner again. While busy, hitButton and keyPressEvent drop clicks and
 * activation keys, and paintEvent draws only the shape and focus ring, leaving the spinner that
 * resizeEvent centres. sizeHint and paintEvent use the same width arithmetic for padding, icon,
 * gap and text.
 */
#include "widgets/pill_button.h"

#include "theme/app_theme.h"
#include "widgets/material_icon.h"
#include "widgets/spinner.h"

#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>

namespace kivo {

namespace {
// Horizontal padding on each side in sizeHint; paintEvent uses half of it as the least left inset
// and the right margin for elision.
constexpr int kPadding = 24;
constexpr int kIconSize = 18;
constexpr int kIconGap = 8;
constexpr int kSpinnerSize = 20;
} // namespace

// The spinner is a hidden child, so it shows over the pill only while setBusy(true) holds.
PillButton::PillButton(const QString &text, Variant variant, QWidget *parent)
    : QAbstractButton(parent), m_variant(variant), m_spinner(new Spinner(kSpinnerSize, this))
{
    setText(text);
    setFont(AppTheme::theme(true).font(TextRole::labelLarge));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_Hover);
    // A fixed vertical policy keeps the height at kHeight from sizeHint.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    m_spinner->hide();
}

void PillButton::setVariant(Variant variant)
{
    m_variant = variant;
    // The spinner colour depends on the variant through foreground(), so it is refreshed here.
    m_spinner->setColor(foreground());
    update();
}

void PillButton::setIconName(const QString &name)
{
    m_iconName = name;
    // An icon changes the width, so layouts must ask sizeHint again.
    updateGeometry();
    update();
}

void PillButton::setColor(const QColor &color)
{
    m_color = color;
    m_spinner->setColor(foreground());
    update();
}

QColor PillButton::accent() const
{
    // Any invalid colour, such as a default QColor, falls back to the palette highlight.
    return m_color.isValid() ? m_color : palette().color(QPalette::Highlight);
}

QColor PillButton::mutedColor() const
{
    // The hint colour: the muted grey in the dark mode, a lighter one in the light mode.
    return palette().color(QPalette::PlaceholderText);
}

QColor PillButton::foreground() const
{
    // Disabled: filled shows white at alpha 150 of 255, the others the muted hint colour; enabled:
    // filled shows white, the others the accent.
    if (!isEnabled())
        return m_variant == Variant::filled ? QColor(255, 255, 255, 150) : mutedColor();
    return m_variant == Variant::filled ? QColor(Qt::white) : accent();
}

void PillButton::setBusy(bool busy)
{
    if (busy == m_busy)
        return;
    m_busy = busy;
    // Clears any press in progress, so the button does not stay drawn pressed across the change.
    setDown(false);
    m_spinner->setColor(foreground());
    m_spinner->setVisible(busy);
    setCursor(busy ? Qt::ArrowCursor : Qt::PointingHandCursor);
    update();
}

QSize PillButton::sizeHint() const
{
    const QFontMetrics fm(font());
    // Example: text 60 wide with an icon gives 48 + 60 + 18 + 8 = 134; an icon alone gives 48 + 18
    // = 66; the result is never below 48, so an empty button is a circle.
    int w = 2 * kPadding + fm.horizontalAdvance(text());
    if (!m_iconName.isEmpty())
        w += kIconSize + (text().isEmpty() ? 0 : kIconGap);
    return {std::max(w, kHeight), kHeight};
}

QSize PillButton::minimumSizeHint() const
{
    // Layouts may not shrink the button below its full content width.
    return sizeHint();
}

void PillButton::resizeEvent(QResizeEvent *)
{
    // Centres the 20-unit spinner; a 48-high button puts its top at 14.
    m_spinner->move((width() - kSpinnerSize) / 2, (height() - kSpinnerSize) / 2);
}

bool PillButton::hitButton(const QPoint &pos) const
{
    // While busy no press lands on the button, so no mouse click fires.
    return !m_busy && QAbstractButton::hitButton(pos);
}

void PillButton::keyPressEvent(QKeyEvent *event)
{
    const int key = event->key();
    const bool activates = key == Qt::Key_Space || key == Qt::Key_Select || key == Qt::Key_Return || key == Qt::Key_Enter;
    // While busy, activation keys are accepted and dropped so neither the base class nor a parent
    // acts on them.
    if (m_busy && activates) {
        event->accept();
        return;
    }
    // Return and Enter click at once; Space and other keys go to the base class.
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        click();
        event->accept();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

void PillButton::changeEvent(QEvent *event)
{
    // The text colour depends on both the enabled state and the palette, so the spinner follows
    // either change.
    if (event->type() == QEvent::EnabledChange || event->type() == QEvent::PaletteChange)
        m_spinner->setColor(foreground());
    QAbstractButton::changeEvent(event);
}

void PillButton::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The half-unit inset puts the 1-unit outline on pixel centres inside the widget.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shape;
    // A radius of half the height makes both ends semicircles.
    shape.addRoundedRect(r, r.height() / 2, r.height() / 2);

    const QColor fg = foreground();
    if (m_variant == Variant::filled)
        p.fillPath(shape, isEnabled() ? accent() : mutedColor());
    if (m_variant == Variant::outlined) {
        p.setPen(QPen(isEnabled() ? accent() : mutedColor(), 1));
        p.drawPath(shape);
    }
    // Hover, press and keyboard focus as a veil of the text colour.
    if (isEnabled() && !m_busy) {
        // Pressed 46, hovered or focused 24, otherwise no veil (alpha out of 255).
        int alpha = isDown() ? 46 : (underMouse() || hasFocus()) ? 24 : 0;
        if (alpha) {
            QColor veil = m_variant == Variant::filled ? QColor(Qt::white) : accent();
            veil.setAlpha(alpha);
            p.fillPath(shape, veil);
        }
    }
    if (hasFocus() && isEnabled()) {
        // On a filled button the ring is a lighter accent so it stands out against the accent
        // fill.
        QColor ring = m_variant == Variant::filled ? accent().lighter(140) : accent();
        p.setPen(QPen(ring, 2));
        p.setBrush(Qt::NoBrush);
        // Inset by one so the 2-unit pen stays inside the pill.
        p.drawRoundedRect(r.adjusted(1, 1, -1, -1), r.height() / 2 - 1, r.height() / 2 - 1);
    }
    // While busy only the spinner child shows over the shape.
    if (m_busy)
        return;

    const QFontMetrics fm(font());
    const int textW = fm.horizontalAdvance(text());
    const bool icon = !m_iconName.isEmpty();
    const int contentW = textW + (icon ? kIconSize + (text().isEmpty() ? 0 : kIconGap) : 0);
    // Content is centred, but starts at least 12 from the left; width 100 with content 134 gives
    // (100 - 134) / 2 = -17, so x = 12.
    int x = std::max(kPadding / 2, (width() - contentW) / 2);
    if (icon) {
        p.setFont(MaterialIcons::font(kIconSize));
        p.setPen(fg);
        p.drawText(QRect(x, (height() - kIconSize) / 2, kIconSize, kIconSize), Qt::AlignCenter,
                   MaterialIcons::glyph(m_iconName));
        x += kIconSize + kIconGap;
    }
    p.setFont(font());
    p.setPen(fg);
    // The text is elided to what fits before a 12-unit right margin.
    const QString shown = fm.elidedText(text(), Qt::ElideRight, width() - x - kPadding / 2);
    p.drawText(QRect(x, 0, width() - x, height()), Qt::AlignVCenter | Qt::AlignLeft, shown);
}

} // namespace kivo

/*
 * Builds one settings-list row and makes the whole row act as a single button. The constructor
 * lays out an icon box, a title-and-subtitle column and room for a trailing widget; the
 * set-trailing methods swap that widget, and routeToSwitch decides whether a trailing switch or
 * the row itself takes input. On a tappable row, a mouse release inside it, or Space, Return,
 * Enter or Select, goes through activate, which flips an enabled switch and emits clicked. The
 * colour setters all funnel into updateColors, and paintEvent draws the hover, focus and press
 * veil plus the tint square behind the icon.
 */
#include "widgets/list_row.h"

#include "theme/app_theme.h"
#include "widgets/elided_label.h"
#include "widgets/material_icon.h"
#include "widgets/switch.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

namespace kivo {

namespace {
constexpr int kIconBox = 40;
constexpr int kIconSize = 22;
} // namespace

ListRow::ListRow(const QString &iconName, const QString &title, QWidget *parent)
    : QWidget(parent), m_iconBox(new QWidget(this)), m_icon(new IconView(iconName, kIconSize, m_iconBox)),
      m_title(new ElidedLabel(title, this)), m_subtitle(new ElidedLabel({}, this)), m_row(new QHBoxLayout(this))
{
    setObjectName(QStringLiteral("listRow"));
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    // Hover events make the row repaint as the pointer enters and leaves, so paintEvent's
    // underMouse highlight follows it.
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setMinimumHeight(56);

    const Theme theme = AppTheme::theme(true);
    m_iconBox->setFixedSize(kIconBox, kIconBox);
    // The box ignores the mouse so that presses on the icon reach the row.
    m_iconBox->setAttribute(Qt::WA_TransparentForMouseEvents);
    // Centres the 22 px glyph in the 40 px box: (40 - 22) / 2 = 9 px from each edge.
    m_icon->move((kIconBox - kIconSize) / 2, (kIconBox - kIconSize) / 2);
    m_iconBox->setVisible(!iconName.isEmpty());
    m_title->setObjectName(QStringLiteral("rowTitle"));
    m_title->setFont(theme.font(TextRole::bodyLarge));
    m_subtitle->setObjectName(QStringLiteral("rowSubtitle"));
    m_subtitle->setFont(theme.font(TextRole::bodySmall));
    m_subtitle->setColor(QColor::fromRgb(Palette::secondaryText));
    // The subtitle starts empty, so it stays hidden until setSubtitle gives it text.
    m_subtitle->hide();

    m_row->setContentsMargins(16, 8, 16, 8);
    m_row->setSpacing(16);
    m_row->addWidget(m_iconBox);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(m_title);
    texts->addWidget(m_subtitle);
    m_row->addLayout(texts, 1);
    updateColors();
}

void ListRow::setTitle(const QString &title) { m_title->setText(title); }
QString ListRow::title() const { return m_title->text(); }

void ListRow::setSubtitle(const QString &subtitle)
{
    m_subtitle->setText(subtitle);
    m_subtitle->setVisible(!subtitle.isEmpty());
}

QString ListRow::subtitle() const { return m_subtitle->text(); }

void ListRow::setIconName(const QString &name)
{
    m_icon->setName(name);
    m_iconBox->setVisible(!name.isEmpty());
}

void ListRow::setIconColor(const QColor &color)
{
    m_iconColor = color;
    updateColors();
}

void ListRow::setIconTinted(bool on)
{
    m_tinted = on;
    updateColors();
}

void ListRow::setDestructive(bool on)
{
    m_destructive = on;
    updateColors();
}

QColor ListRow::iconColor() const
{
    return m_icon->color();
}

// Icon colour goes by precedence: destructive red first, then an explicit colour, then the
// palette's Highlight role when tinted, else secondary text; so setIconColor overrides tinting but
// not destructive. The title turns red only when destructive.
void ListRow::updateColors()
{
    // A tinted row's accent is the palette's as the icon paints.
    if (m_destructive)
        m_icon->setColor(QColor::fromRgb(Palette::red));
    else if (m_iconColor.isValid())
        m_icon->setColor(m_iconColor);
    else if (m_tinted)
        m_icon->setColorRole(QPalette::Highlight);
    else
        m_icon->setColor(QColor::fromRgb(Palette::secondaryText));
    m_title->setColor(m_destructive ? QColor::fromRgb(Palette::red) : QColor());
    update();
}

void ListRow::clearTrailing()
{
    // m_trailing is a QPointer, so deleting a null one does nothing and after a deletion it reads
    // null.
    delete m_trailing;
}

void ListRow::setTrailingWidget(QWidget *widget)
{
    clearTrailing();
    m_trailing = widget;
    if (widget)
        m_row->addWidget(widget, 0, Qt::AlignVCenter);
}

void ListRow::setTrailingChevron()
{
    auto *chevron = new IconView(QStringLiteral("chevron_right"), 24, this);
    chevron->setObjectName(QStringLiteral("rowChevron"));
    chevron->setColor(QColor::fromRgb(Palette::secondaryText));
    setTrailingWidget(chevron);
}

Switch *ListRow::setTrailingSwitch()
{
    auto *sw = new Switch(this);
    sw->setObjectName(QStringLiteral("rowSwitch"));
    setTrailingWidget(sw);
    // Routing runs after the switch becomes the trailing widget, since it finds the switch through
    // trailingSwitch.
    routeToSwitch();
    return sw;
}

void ListRow::setTrailingText(const QString &text)
{
    auto *value = new ElidedLabel(text, this);
    value->setObjectName(QStringLiteral("rowValue"));
    value->setFont(AppTheme::theme(true).font(TextRole::bodyMedium));
    value->setColor(QColor::fromRgb(Palette::secondaryText));
    value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    setTrailingWidget(value);
}

Switch *ListRow::trailingSwitch() const
{
    return qobject_cast<Switch *>(m_trailing.data());
}

void ListRow::setTappable(bool on)
{
    m_tappable = on;
    setFocusPolicy(on ? Qt::StrongFocus : Qt::NoFocus);
    setCursor(on ? Qt::PointingHandCursor : Qt::ArrowCursor);
    setAttribute(Qt::WA_Hover, on);
    // A press that began while tappable is dropped, so its release cannot activate the row.
    m_pressed = false;
    routeToSwitch();
    update();
}

void ListRow::routeToSwitch()
{
    // A tappable row takes the clicks, the focus and the keys and the switch shows the
    // state; otherwise the switch is the control.
    if (Switch *sw = trailingSwitch()) {
        sw->setFocusPolicy(m_tappable ? Qt::NoFocus : Qt::StrongFocus);
        // Transparent for the mouse, the switch lets clicks fall through to the row, which flips
        // it in activate; it also loses focus so keyboard focus stays on the row.
        sw->setAttribute(Qt::WA_TransparentForMouseEvents, m_tappable);
    }
}

void ListRow::activate()
{
    // A disabled switch keeps its state, yet clicked is still emitted.
    if (Switch *sw = trailingSwitch(); sw && sw->isEnabled())
        sw->toggle();
    Q_EMIT clicked();
}

void ListRow::mousePressEvent(QMouseEvent *event)
{
    if (!m_tappable || event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    m_pressed = true;
    update();
}

void ListRow::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || !m_pressed)
        return QWidget::mouseReleaseEvent(event);
    m_pressed = false;
    update();
    // Releasing outside the row cancels the tap, as with a button.
    if (rect().contains(event->position().toPoint()))
        activate();
}

void ListRow::keyPressEvent(QKeyEvent *event)
{
    if (!m_tappable)
        return QWidget::keyPressEvent(event);
    switch (event->key()) {
    case Qt::Key_Space:
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Select:
        activate();
        event->accept();
        return;
    default: QWidget::keyPressEvent(event);
    }
}

void ListRow::focusInEvent(QFocusEvent *)
{
    update();
}

void ListRow::focusOutEvent(QFocusEvent *)
{
    update();
}

void ListRow::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Alpha is 28 while pressed, 14 while hovered or focused, else 0; nothing is drawn unless the
    // row is enabled and tappable.
    const int alpha = m_pressed ? 28 : (underMouse() || hasFocus()) ? 14 : 0;
    if (alpha && isEnabled() && m_tappable) {
        QColor veil = palette().color(QPalette::WindowText);
        veil.setAlpha(alpha);
        p.fillRect(rect(), veil);
    }
    if (m_tinted && m_iconBox->isVisible()) {
        // The square takes the icon's resolved colour at alpha 40 and sits at the icon box's
        // geometry; since a parent paints before its children, it lies beneath the glyph.
        QColor tint = iconColor();
        tint.setAlpha(40);
        p.setPen(Qt::NoPen);
        p.setBrush(tint);
        p.drawRoundedRect(QRectF(m_iconBox->geometry()), 12, 12);
    }
}

} // namespace kivo

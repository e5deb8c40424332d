/*
 * The box is painted from the palette each time. A click or key opens a column of entry buttons
 * that the window's overlay host shows as a menu for this box. Choosing an entry closes the menu
 * and emits `activated`; `m_current` stays as it was. The menu is held through a guarded pointer
 * that is cleared when the overlay closes. That pointer is how the box knows to draw its
 * highlighted border and up arrow, and to refuse a second menu.
 */
#include "widgets/drop_down.h"

#include "theme/app_theme.h"
#include "widgets/card.h"
#include "widgets/material_icon.h"
#include "widgets/overlay.h"

#include <QKeyEvent>
#include <QPainter>
#include <QVBoxLayout>

namespace kivo {

namespace {

constexpr int kBoxHeight = 36;
constexpr int kEntryHeight = 44;
constexpr int kPadding = 12;
constexpr int kArrow = 20;

// Only the font of the dark theme is used; colours come from the palette at paint time.
QFont entryFont()
{
    return AppTheme::theme(true).font(TextRole::bodyMedium);
}

// One entry of the open menu; the chosen one in the primary colour with a check mark.
class DropDownEntry : public QAbstractButton {
public:
    DropDownEntry(const QString &label, bool chosen, QWidget *parent) : QAbstractButton(parent), m_chosen(chosen)
    {
        setObjectName(QStringLiteral("dropDownEntry"));
        setText(label);
        setFont(entryFont());
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
        setAttribute(Qt::WA_Hover);
    }
    bool isChosen() const { return m_chosen; }

    QSize sizeHint() const override
    {
        // The text width plus three paddings, the 20-unit check area and 24 more: a 100-unit label
        // gives 100 + 36 + 20 + 24 = 180.
        return {fontMetrics().horizontalAdvance(text()) + 3 * kPadding + kArrow + 24, kEntryHeight};
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QColor ink = palette().color(QPalette::WindowText);
        // Pressed entries get 12% of the text colour and hovered or focused ones get 6%.
        if (isDown() || underMouse() || hasFocus())
            p.fillRect(rect(), withOpacity(ink, isDown() ? 0.12 : 0.06));
        const QColor fg = m_chosen ? palette().color(QPalette::Highlight) : ink;
        p.setPen(fg);
        p.setFont(font());
        // The text starts 16 units in and stops 12 from the right; the check mark takes the last
        // 20 units of that area.
        const QRect r = rect().adjusted(kPadding + 4, 0, -kPadding, 0);
        p.drawText(r, Qt::AlignLeft | Qt::AlignVCenter, text());
        if (m_chosen) {
            p.setFont(MaterialIcons::font(kArrow));
            p.drawText(QRect(r.right() - kArrow, 0, kArrow, height()), Qt::AlignCenter, MaterialIcons::glyph(QStringLiteral("check")));
        }
    }
    void keyPressEvent(QKeyEvent *event) override
    {
        switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter: click(); return;
        // Down and Up walk the focus chain, so the keyboard can move through the menu's entries.
        case Qt::Key_Down: focusNextPrevChild(true); return;
        case Qt::Key_Up: focusNextPrevChild(false); return;
        default: QAbstractButton::keyPressEvent(event);
        }
    }

private:
    bool m_chosen;
};

} // namespace

DropDown::DropDown(QWidget *parent) : QAbstractButton(parent)
{
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_Hover);
    setFont(entryFont());
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(this, &QAbstractButton::clicked, this, &DropDown::showMenu);
}

void DropDown::addItem(const QString &label, const QVariant &value)
{
    m_items.append({label, value});
    updateGeometry();
    update();
}

QString DropDown::itemText(int index) const
{
    return index >= 0 && index < m_items.size() ? m_items.at(index).label : QString();
}

QVariant DropDown::itemData(int index) const
{
    return index >= 0 && index < m_items.size() ? m_items.at(index).value : QVariant();
}

int DropDown::findData(const QVariant &value) const
{
    for (int i = 0; i < m_items.size(); ++i) {
        if (m_items.at(i).value == value)
            return i;
    }
    return -1;
}

void DropDown::setCurrentIndex(int index)
{
    // Any out-of-range index, including one below -1, becomes -1, so `setCurrentIndex(5)` on three
    // items clears the choice. An unchanged index skips the repaint.
    if (index < -1 || index >= m_items.size())
        index = -1;
    if (index == m_current)
        return;
    m_current = index;
    update();
}

QSize DropDown::sizeHint() const
{
    int widest = 0;
    for (const Item &item : m_items)
        widest = std::max(widest, fontMetrics().horizontalAdvance(item.label));
    // Padding 12, then the widest label, a 6-unit gap, the 20-unit arrow and 6 more, giving the
    // widest label + 44; with no items the width is 44. The height is always 36.
    return {kPadding + widest + 6 + kArrow + kPadding / 2, kBoxHeight};
}

void DropDown::showMenu()
{
    OverlayHost *host = OverlayHost::of(this);
    // Does nothing while a menu is open, when no overlay host is found, or when there are no
    // items.
    if (m_menu || !host || m_items.isEmpty())
        return;
    auto *list = new QWidget;
    list->setObjectName(QStringLiteral("dropDownMenu"));
    auto *col = new QVBoxLayout(list);
    col->setContentsMargins(0, 6, 0, 6);
    col->setSpacing(0);
    QWidget *focus = nullptr;
    for (int i = 0; i < m_items.size(); ++i) {
        auto *entry = new DropDownEntry(m_items.at(i).label, i == m_current, list);
        entry->setProperty("index", i);
        col->addWidget(entry);
        // Each entry captures its own index by value, so a click reports that entry's position.
        connect(entry, &QAbstractButton::clicked, this, [this, i] { choose(i); });
        // Focus goes to the current entry, or to the first entry when none is chosen.
        if (i == m_current || !focus)
            focus = entry;
    }
    m_menu = host->showMenu(list, this);
    update();
    // However the overlay closes, the pointer is cleared, the box repaints in its closed look and
    // focus returns to the box.
    connect(m_menu, &Overlay::closed, this, [this] {
        m_menu.clear();
        update();
        setFocus(Qt::PopupFocusReason);
    });
    // `focus` is set here, because the empty-list case returned above.
    focus->setFocus(Qt::PopupFocusReason);
}

void DropDown::hideMenu()
{
    if (m_menu)
        m_menu->close();
}

void DropDown::choose(int index)
{
    // Closes the menu before emitting, and leaves `m_current` untouched.
    hideMenu();
    Q_EMIT activated(index);
}

void DropDown::keyPressEvent(QKeyEvent *event)
{
    // Alt+Down, Return and Enter open the menu directly. Space goes to `QAbstractButton`, whose
    // click then opens the menu through `clicked`.
    const bool altDown = event->key() == Qt::Key_Down && (event->modifiers() & Qt::AltModifier);
    if (altDown || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        showMenu();
        event->accept();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

void DropDown::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    const QColor text = palette().color(QPalette::WindowText);
    // The border uses the Highlight colour while the box is focused or its menu is open, and Mid
    // otherwise.
    const QColor border = hasFocus() || m_menu ? palette().color(QPalette::Highlight) : palette().color(QPalette::Mid);
    // Radius 10, filled with the Window colour, with a 1-unit border inside the edge.
    Card::paintSurface(p, QRectF(rect()), 10, Card::Corners::all, palette().color(QPalette::Window), border, 1);
    if (underMouse() || isDown()) {
        p.setPen(Qt::NoPen);
        p.setBrush(withOpacity(text, isDown() ? 0.10 : 0.05));
        // The hover wash is inset by 1 with radius 9, so it stays inside the border.
        p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 9, 9);
    }
    p.setPen(text);
    p.setFont(font());
    // The right margin of 6 + 20 + 4 = 30 leaves room for the arrow; the label is elided to the
    // rest.
    const QRect r = rect().adjusted(kPadding, 0, -(kPadding / 2 + kArrow + 4), 0);
    p.drawText(r, Qt::AlignLeft | Qt::AlignVCenter, fontMetrics().elidedText(currentText(), Qt::ElideRight, r.width()));
    p.setFont(MaterialIcons::font(kArrow));
    p.setPen(withOpacity(text, 0.7));
    // The arrow takes 20 units ending 8 in from the right edge, drawn at 70% of the text colour.
    p.drawText(QRect(width() - kPadding / 2 - kArrow - 2, 0, kArrow, height()), Qt::AlignCenter,
               MaterialIcons::glyph(m_menu ? QStringLiteral("arrow_drop_up") : QStringLiteral("arrow_drop_down")));
}

} // namespace kivo

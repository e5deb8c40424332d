/*
 * Wraps a frameless `QLineEdit`, with an optional leading icon, in a row over a rounded surface
 * the widget paints itself. The edit's `Base` colour is made transparent so that painted surface
 * shows through. The widget watches the edit's focus events only in order to repaint. It needs to,
 * because `paintEvent` chooses the border from whether the edit has focus: `Highlight` at 1.5 px,
 * otherwise `Mid` at 1 px. Focus given to the field is forwarded to the edit.
 */
#include "widgets/text_field.h"

#include "widgets/card.h"
#include "widgets/material_icon.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>

namespace kivo {

namespace {
constexpr int kRadius = 16;
constexpr int kIconSize = 20;
} // namespace

TextField::TextField(const QString &iconName, QWidget *parent) : QWidget(parent), m_edit(new QLineEdit(this))
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(16, 0, 16, 0);
    row->setSpacing(12);
    // An empty name leaves `m_icon` null and puts no icon in the row.
    if (!iconName.isEmpty()) {
        m_icon = new IconView(iconName, kIconSize, this);
        m_icon->setColorRole(QPalette::Highlight);
        row->addWidget(m_icon);
    }
    m_edit->setFrame(false);
    // The field paints its own surface; the edit only draws text on it.
    QPalette p = m_edit->palette();
    p.setColor(QPalette::Base, Qt::transparent);
    m_edit->setPalette(p);
    m_edit->installEventFilter(this);
    // Stretch 1 gives the edit all the width the icon and margins leave.
    row->addWidget(m_edit, 1);
    setFocusProxy(m_edit);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void TextField::setHint(const QString &hint)
{
    m_edit->setPlaceholderText(hint);
}

QString TextField::text() const
{
    return m_edit->text();
}

QSize TextField::sizeHint() const
{
    // The height is fixed at `kHeight`. 240 px is only the preferred width, and with the expanding
    // policy the field may grow or shrink down to 80.
    return {240, kHeight};
}

QSize TextField::minimumSizeHint() const
{
    return {80, kHeight};
}

bool TextField::eventFilter(QObject *watched, QEvent *event)
{
    // Without this repaint the border would keep its old colour until something else redrew the
    // field.
    if (watched == m_edit && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut))
        update();
    // The base filter lets the event through, so the edit still handles its own focus.
    return QWidget::eventFilter(watched, event);
}

void TextField::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor border = m_edit->hasFocus() ? palette().color(QPalette::Highlight) : palette().color(QPalette::Mid);
    Card::paintSurface(p, QRectF(rect()), kRadius, Card::Corners::all, palette().color(QPalette::AlternateBase), border,
                       m_edit->hasFocus() ? 1.5 : 1);
}

} // namespace kivo

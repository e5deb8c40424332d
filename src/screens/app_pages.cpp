/*
 * Provides two full-page widgets, each filling its own background with the app page colour in
 * paintEvent. The loading page shows a centred spinner. The status page shows a large coloured
 * icon, a bold white title, a dimmer word-wrapped body and a column of pill buttons that callers
 * add one by one through addButton.
 */
#include "screens/app_pages.h"

#include "theme/app_theme.h"
#include "widgets/material_icon.h"
#include "widgets/pill_button.h"
#include "widgets/spinner.h"

#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace kivo {

LoadingPage::LoadingPage(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("loadingPage"));
    auto *l = new QVBoxLayout(this);
    auto *spinner = new Spinner(40, this);
    spinner->setObjectName(QStringLiteral("loadingSpinner"));
    l->addWidget(spinner, 0, Qt::AlignCenter);
}

void LoadingPage::paintEvent(QPaintEvent *)
{
    QPainter(this).fillRect(rect(), QColor::fromRgb(Palette::appPage));
}

StatusPage::StatusPage(const QString &icon, const QColor &iconColor, const QString &title, int bodyPixelSize,
                       QWidget *parent)
    : QWidget(parent)
{
    AppTheme::apply(this, AppTheme::theme(true));
    auto *l = new QVBoxLayout(this);
    l->setContentsMargins(32, 32, 32, 32);
    l->setSpacing(0);
    // The stretches at the top and the bottom share the spare height equally, so the icon, texts
    // and buttons stay centred vertically.
    l->addStretch(1);

    auto *iconView = new IconView(icon, 80, this);
    iconView->setObjectName(QStringLiteral("statusIcon"));
    iconView->setColor(iconColor);
    l->addWidget(iconView, 0, Qt::AlignHCenter);
    l->addSpacing(24);

    m_title = new QLabel(title, this);
    m_title->setObjectName(QStringLiteral("statusTitle"));
    QFont tf = AppTheme::theme(true).font(TextRole::headlineSmall);
    tf.setWeight(QFont::Bold);
    m_title->setFont(tf);
    m_title->setAlignment(Qt::AlignCenter);
    m_title->setWordWrap(true);
    QPalette white = m_title->palette();
    white.setColor(QPalette::WindowText, Qt::white);
    m_title->setPalette(white);
    l->addWidget(m_title);
    l->addSpacing(12);

    m_body = new QLabel(this);
    m_body->setObjectName(QStringLiteral("statusBody"));
    QFont bf = AppTheme::theme(true).font(TextRole::bodyMedium);
    bf.setPixelSize(bodyPixelSize);
    m_body->setFont(bf);
    m_body->setAlignment(Qt::AlignCenter);
    m_body->setWordWrap(true);
    QPalette dim = m_body->palette();
    // An alpha of 179 out of 255 is about 70 % opaque white, so the body reads dimmer than the
    // title.
    dim.setColor(QPalette::WindowText, QColor(255, 255, 255, 179));
    m_body->setPalette(dim);
    l->addWidget(m_body);
    l->addSpacing(32);

    // Buttons added later go into this nested layout, which sits between the body and the bottom
    // stretch, so they stay inside the centred block.
    m_buttons = new QVBoxLayout;
    m_buttons->setSpacing(8);
    l->addLayout(m_buttons);
    l->addStretch(1);
}

void StatusPage::setBody(const QString &body)
{
    m_body->setText(body);
}

QString StatusPage::body() const
{
    return m_body->text();
}

QString StatusPage::title() const
{
    return m_title->text();
}

PillButton *StatusPage::addButton(const QString &text, bool filled, const QColor &color)
{
    auto *b = new PillButton(text, filled ? PillButton::Variant::filled : PillButton::Variant::text, this);
    // An invalid, default-constructed colour leaves the button's own colour in place.
    if (color.isValid())
        b->setColor(color);
    // Each button is at least 200 px wide, whatever its text, and is centred horizontally in the
    // column.
    b->setMinimumWidth(200);
    m_buttons->addWidget(b, 0, Qt::AlignHCenter);
    return b;
}

void StatusPage::paintEvent(QPaintEvent *)
{
    QPainter(this).fillRect(rect(), QColor::fromRgb(Palette::appPage));
}

} // namespace kivo

/*
 * Stacks pages with sliding transitions. Each Page holds an app bar (back arrow, title, actions
 * and a balance spacer) above a body layout, and it paints its own background. Navigator keeps the
 * stack in m_pages and popped pages in m_leaving. Push and pop start one shared animation; each of
 * its frames calls layoutPages, which places the pages from the animation's value, and its end
 * calls finishTransition, which deletes the leaving pages. The back arrow shows on every page but
 * the first.
 */
#include "widgets/navigator.h"

#include "theme/app_theme.h"
#include "widgets/material_icon.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>

namespace kivo {

IconButton::IconButton(const QString &iconName, QWidget *parent) : QAbstractButton(parent), m_iconName(iconName)
{
    setFixedSize(48, 48);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setAttribute(Qt::WA_Hover);
}

void IconButton::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor fg = palette().color(QPalette::WindowText);
    if (underMouse() || isDown() || hasFocus()) {
        // A round highlight in the text colour, as on touch screens.
        QColor halo = fg;
        // Halo alpha is 0.16 while pressed and 0.08 on hover or focus; the ellipse is inset 4 px,
        // giving a 40 px circle in the 48 px button.
        halo.setAlphaF(isDown() ? 0.16f : 0.08f);
        p.setPen(Qt::NoPen);
        p.setBrush(halo);
        p.drawEllipse(rect().adjusted(4, 4, -4, -4));
    }
    p.setFont(MaterialIcons::font(24));
    p.setPen(fg);
    p.drawText(rect(), Qt::AlignCenter, MaterialIcons::glyph(m_iconName));
}

Page::Page(QWidget *parent) : QWidget(parent)
{
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    m_appBar = new QWidget(this);
    m_appBar->setObjectName(QStringLiteral("appBar"));
    m_appBar->setFixedHeight(56);
    auto *bar = new QHBoxLayout(m_appBar);
    bar->setContentsMargins(4, 0, 8, 0);
    bar->setSpacing(4);
    m_back = new IconButton(QStringLiteral("arrow_back"), m_appBar);
    m_back->setObjectName(QStringLiteral("backButton"));
    // Stays hidden until the navigator puts the page above another one.
    m_back->setVisible(false);
    connect(m_back, &IconButton::clicked, this, &Page::backRequested);
    bar->addWidget(m_back);
    m_title = new QLabel(m_appBar);
    m_title->setObjectName(QStringLiteral("pageTitle"));
    m_title->setFont(AppTheme::theme(true).appBarTitle);
    bar->addWidget(m_title, 1);
    m_actions = new QHBoxLayout;
    m_actions->setSpacing(0);
    bar->addLayout(m_actions);
    m_balance = new QWidget(m_appBar);
    m_balance->hide();
    bar->addWidget(m_balance);
    // Watching the app bar reruns balanceTitle when the bar resizes or its layout changes, for
    // example when actions are added.
    m_appBar->installEventFilter(this);
    outer->addWidget(m_appBar);

    m_body = new QVBoxLayout;
    m_body->setContentsMargins(0, 0, 0, 0);
    m_body->setSpacing(0);
    outer->addLayout(m_body, 1);
}

void Page::setTitle(const QString &title)
{
    m_title->setText(title);
}

QString Page::title() const
{
    return m_title->text();
}

void Page::setTitleCentered(bool on)
{
    m_centered = on;
    m_title->setAlignment(on ? Qt::AlignCenter : Qt::AlignLeft | Qt::AlignVCenter);
    balanceTitle();
}

bool Page::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_appBar && m_centered && (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest))
        balanceTitle();
    return QWidget::eventFilter(watched, event);
}

void Page::balanceTitle()
{
    if (!m_centered) {
        m_balance->hide();
        return;
    }
    // The title's room starts after the arrow and ends before the actions: pad the
    // shorter side so that the room is centred on the bar.
    const QMargins m = m_appBar->layout()->contentsMargins();
    const int spacing = m_appBar->layout()->spacing();
    const int left = m.left() + (m_back->isHidden() ? 0 : m_back->width() + spacing);
    const int right = m.right() + (m_actions->count() ? m_actions->sizeHint().width() + spacing : 0);
    // The balance widget brings its own spacing, so that spacing is taken off. Example: margin 4,
    // a 48 px arrow and spacing 4 give left 56; with no actions right is 8, so pad is 56 - 8 - 4 =
    // 44, and 8 + 4 + 44 on the right matches the 56 on the left.
    const int pad = left - right - spacing;
    m_balance->setFixedWidth(std::max(0, pad));
    m_balance->setVisible(pad > 0);
}

void Page::setAppBarVisible(bool on)
{
    m_appBar->setVisible(on);
}

bool Page::isBackVisible() const
{
    return !m_back->isHidden();
}

void Page::setBackVisible(bool on)
{
    m_back->setVisible(on);
    // The title keeps its place when there is no arrow.
    static_cast<QHBoxLayout *>(m_appBar->layout())->setContentsMargins(on ? 4 : 16, 0, 8, 0);
    balanceTitle();
}

void Page::paintEvent(QPaintEvent *)
{
    // Filling with the window colour makes the page opaque, so the page it slides over does not
    // show through.
    QPainter(this).fillRect(rect(), palette().color(QPalette::Window));
}

Navigator::Navigator(QWidget *parent) : QWidget(parent), m_slide(this)
{
    // Every animation frame re-lays the pages, and layoutPages reads the value back from m_slide.
    m_slide.setOnFrame([this](double) { layoutPages(); });
    connect(&m_slide, &Animation::finished, this, &Navigator::finishTransition);
}

void Navigator::adopt(Page *page)
{
    page->setParent(this);
    connect(page, &Page::backRequested, this, &Navigator::pop);
    page->setGeometry(rect());
}

void Navigator::push(Page *page)
{
    adopt(page);
    m_pages.append(page);
    updateBackArrows();
    page->show();
    // Raised so that it slides in above the page it covers.
    page->raise();
    m_pushing = true;
    m_slide.start(kTransitionMs, Easing::easeOut);
    // Lays the pages out at once rather than waiting for the first frame.
    layoutPages();
    Q_EMIT currentChanged();
}

void Navigator::pop()
{
    // The first page is never popped.
    if (m_pages.size() < 2)
        return;
    Page *top = m_pages.takeLast();
    m_leaving.append(top);
    // The leaving page stays on top of the revealed one while it slides out to the right.
    top->raise();
    m_pages.last()->show();
    updateBackArrows();
    m_pushing = false;
    m_slide.start(kTransitionMs, Easing::easeOut);
    layoutPages();
    Q_EMIT currentChanged();
}

void Navigator::popToFirst()
{
    while (m_pages.size() > 2) {
        // Pages between the first and the top go without animation, and then pop slides the top
        // away: [A, B, C, D] becomes [A, D], and then D leaves.
        Page *p = m_pages.takeAt(1);
        p->hide();
        p->deleteLater();
    }
    pop();
}

void Navigator::replaceFirst(Page *page)
{
    adopt(page);
    if (m_pages.isEmpty()) {
        m_pages.append(page);
        page->show();
        updateBackArrows();
        Q_EMIT currentChanged();
        return;
    }
    Page *old = m_pages.first();
    m_pages[0] = page;
    // With pages above it, the new first page stays hidden and lowered until they are popped;
    // currentChanged fires only when it is the page on view.
    if (m_pages.size() == 1) {
        page->show();
        page->raise();
    } else {
        page->hide();
        page->lower();
    }
    old->hide();
    old->deleteLater();
    updateBackArrows();
    layoutPages();
    if (m_pages.size() == 1)
        Q_EMIT currentChanged();
}

void Navigator::updateBackArrows()
{
    for (int i = 0; i < m_pages.size(); ++i)
        m_pages[i]->setBackVisible(i > 0);
}

void Navigator::resizeEvent(QResizeEvent *)
{
    layoutPages();
}

void Navigator::layoutPages()
{
    const QRect r = rect();
    const bool sliding = m_slide.isRunning();
    const double v = m_slide.value();
    const int w = r.width();
    for (int i = 0; i < m_pages.size(); ++i) {
        Page *p = m_pages[i];
        const bool top = i == m_pages.size() - 1;
        const bool below = i == m_pages.size() - 2;
        QRect g = r;
        if (sliding && m_pushing) {
            // The new page comes in from the right over the one it covers.
            if (top)
                g.moveLeft(int(w * (1 - v)));
            // Example: width 400 and value 0.25 put the new page at x = 300, while the page below
            // stays visible beneath it.
            p->setVisible(top || below);
        } else {
            p->setVisible(top || (sliding && top));
        }
        p->setGeometry(g);
    }
    // Popped pages slide right to x = width × value, and they rest a full width off to the right
    // once the animation stops.
    for (const QPointer<Page> &p : std::as_const(m_leaving)) {
        if (p)
            p->setGeometry(r.translated(int(w * (sliding ? v : 1)), 0));
    }
}

void Navigator::finishTransition()
{
    for (const QPointer<Page> &p : std::as_const(m_leaving)) {
        // A page may already be gone, which the QPointer shows as null.
        if (p) {
            p->hide();
            p->deleteLater();
        }
    }
    m_leaving.clear();
    layoutPages();
}

} // namespace kivo

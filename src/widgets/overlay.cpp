/*
 * Shows sheets, dialogs and anchored menus over the window. OverlayHost owns the open overlays and
 * shows itself while any exist; on open it sizes each overlay to itself, focuses it and starts its
 * slide. close emits closed at once, so the host moves focus and mouse input on while the overlay
 * animates out. When that animation ends the overlay deletes itself, and its destroyed signal
 * removes it from the host. Each Overlay turns its animation value into m_shown, from which
 * layoutPanel places the panel and paintEvent draws a scrim or, for menus, a shadow.
 */
#include "widgets/overlay.h"

#include "widgets/app_shell.h"
#include "widgets/card.h"

#include <QKeyEvent>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>

namespace kivo {

namespace {
constexpr int kDialogMargin = 24;
constexpr int kDialogMaxWidth = 360;
constexpr int kMenuGap = 4;
constexpr int kMenuMargin = 8;
} // namespace

Overlay::Overlay(Kind kind, QWidget *content, bool dismissible, QWidget *host)
    : QWidget(host), m_kind(kind), m_content(content), m_panel(new Card(this)), m_dismissible(dismissible), m_anim(this)
{
    setObjectName(kind == Kind::sheet ? QStringLiteral("sheetOverlay") : QStringLiteral("dialogOverlay"));
    setFocusPolicy(Qt::StrongFocus);
    m_panel->setObjectName(QStringLiteral("overlayPanel"));
    m_panel->setFillRole(QPalette::Base);
    m_panel->setBorderVisible(false);
    if (kind == Kind::sheet) {
        m_panel->setRadius(24);
        m_panel->setCorners(Card::Corners::top);
    } else if (kind == Kind::menu) {
        // The card colour with the card's border, as the list opens on a card.
        m_panel->setRadius(12);
        m_panel->setFillRole(QPalette::AlternateBase);
        m_panel->setBorderVisible(true);
    } else {
        m_panel->setRadius(20);
    }
    auto *l = new QVBoxLayout(m_panel);
    l->setContentsMargins(0, 0, 0, 0);
    l->addWidget(content);
    m_anim.setOnFrame([this](double v) {
        // m_shown rises from 0 to 1 while opening and falls back to 0 while closing, using the
        // same animation.
        m_shown = m_closing ? 1 - v : v;
        layoutPanel();
        update();
    });
    connect(&m_anim, &Animation::finished, this, [this] {
        // Only the closing run deletes the overlay; the end of the opening run changes nothing.
        if (m_closing)
            deleteLater();
    });
}

void Overlay::close()
{
    // A second close is ignored, so closed is emitted only once.
    if (m_closing)
        return;
    m_closing = true;
    // Clicks pass through to what lies below while the overlay fades out.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    Q_EMIT closed();
    // Closing takes four fifths of the opening time.
    m_anim.start(kSlideMs * 4 / 5, Easing::easeInOut);
}

void Overlay::resizeEvent(QResizeEvent *)
{
    layoutPanel();
}

void Overlay::layoutPanel()
{
    const QRect r = rect();
    if (m_kind == Kind::menu) {
        layoutMenu();
    } else if (m_kind == Kind::sheet) {
        const int h = std::min(m_panel->sizeHint().height(), r.height() * 9 / 10);
        // Height is capped at 90% of the overlay. Example: an overlay 800 high with a hint of 500
        // puts the top at 800 - 250 = 550 at m_shown 0.5, and at 300, with the bottom flush, at 1.
        const int y = r.height() - int(h * m_shown);
        m_panel->setGeometry(0, y, r.width(), h);
    } else {
        // Width is at least 360 or the panel's minimum hint, but keeps 24 px free on each side: an
        // overlay 320 wide gives 272.
        const int w = std::min(r.width() - 2 * kDialogMargin, std::max(kDialogMaxWidth, m_panel->minimumSizeHint().width()));
        const int h = std::min(m_panel->heightForWidth(w) > 0 ? m_panel->heightForWidth(w) : m_panel->sizeHint().height(),
                               r.height() - 2 * kDialogMargin);
        QRect g((r.width() - w) / 2, (r.height() - h) / 2, w, h);
        // A small rise as it fades in.
        g.translate(0, int((1 - m_shown) * 24));
        m_panel->setGeometry(g);
    }
}

void Overlay::layoutMenu()
{
    const QRect r = rect().adjusted(kMenuMargin, kMenuMargin, -kMenuMargin, -kMenuMargin);
    const QSize hint = m_panel->sizeHint();
    const int w = std::min(r.width(), std::max(hint.width(), m_anchor.width()));
    const int h = std::min(hint.height(), r.height());
    // QRect::right() is one less than the edge, hence the +1. The panel's right edge lines up with
    // the anchor's, clamped inside the 8 px margins. Example: anchor right 299 and width 200 give
    // x = 100.
    const int x = std::clamp(m_anchor.right() + 1 - w, r.left(), r.right() + 1 - w);
    int y = m_anchor.bottom() + 1 + kMenuGap;
    // Without room below, the menu opens above the anchor, but never above the top margin.
    if (y + h > r.bottom() + 1)
        y = std::max(r.top(), m_anchor.top() - kMenuGap - h);
    // A small drop as it fades in.
    m_panel->setGeometry(x, y - int((1 - m_shown) * 8), w, h);
}

void Overlay::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    if (m_kind == Kind::menu) {
        // No scrim: the page stays as it is around the list, which lifts off it by a
        // soft shadow.
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0, 0, 0, int(10 * m_shown)));
        const QRectF r = m_panel->geometry();
        // Six rings, each one px wider and 3 px lower, stack their alpha so the shadow darkens
        // toward the panel.
        for (int i = 1; i <= 6; ++i)
            p.drawRoundedRect(r.adjusted(-i, -i + 3, i, i + 3), m_panel->radius() + i, m_panel->radius() + i);
        return;
    }
    p.fillRect(rect(), QColor(0, 0, 0, int(140 * m_shown)));
}

void Overlay::mousePressEvent(QMouseEvent *event)
{
    if (m_dismissible && !m_panel->geometry().contains(event->position().toPoint()))
        close();
    // Accepted either way, so presses never reach the page beneath.
    event->accept();
}

void Overlay::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape) {
        if (m_dismissible)
            close();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

OverlayHost::OverlayHost(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("overlayHost"));
    hide();
}

OverlayHost::~OverlayHost()
{
    // The overlays die after this object's members, in ~QWidget: keep their destroyed()
    // from reaching m_open then.
    for (const QPointer<Overlay> &o : std::as_const(m_open)) {
        if (o)
            o->disconnect(this);
    }
}

OverlayHost *OverlayHost::of(const QWidget *w)
{
    AppShell *shell = AppShell::of(w);
    return shell ? shell->overlays() : nullptr;
}

Overlay *OverlayHost::showSheet(QWidget *content, bool dismissible)
{
    return open(Overlay::Kind::sheet, content, dismissible, QRect());
}

Overlay *OverlayHost::showDialog(QWidget *content, bool dismissible)
{
    return open(Overlay::Kind::dialog, content, dismissible, QRect());
}

Overlay *OverlayHost::showMenu(QWidget *content, const QWidget *anchor)
{
    // The anchor is taken in window coordinates here and mapped into the overlay in open.
    return open(Overlay::Kind::menu, content, true, QRect(anchor->mapTo(window(), QPoint(0, 0)), anchor->size()));
}

Overlay *OverlayHost::open(Overlay::Kind kind, QWidget *content, bool dismissible, const QRect &anchor)
{
    auto *o = new Overlay(kind, content, dismissible, this);
    o->setGeometry(rect());
    // Sheets and dialogs pass a null rect and keep no anchor.
    if (!anchor.isNull())
        o->m_anchor = QRect(o->mapFrom(window(), anchor.topLeft()), anchor.size());
    m_open.append(o);
    connect(o, &Overlay::closed, this, &OverlayHost::focusTop);
    // destroyed() comes from ~QWidget, before the QPointer to it clears: match by address.
    connect(o, &QObject::destroyed, this, [this, o] {
        m_open.removeIf([o](const QPointer<Overlay> &p) { return !p || p.data() == o; });
        if (m_open.isEmpty())
            hide();
    });
    // A host left transparent by a fading overlay takes the mouse again.
    setAttribute(Qt::WA_TransparentForMouseEvents, false);
    show();
    raise();
    o->show();
    o->raise();
    o->setFocus(Qt::PopupFocusReason);
    o->m_anim.start(Overlay::kSlideMs, Easing::easeOut);
    Q_EMIT changed();
    return o;
}

void OverlayHost::focusTop()
{
    // The last one fading out no longer stands between the user and the page.
    setAttribute(Qt::WA_TransparentForMouseEvents, count() == 0);
    Q_EMIT changed();
    if (Overlay *next = top())
        next->setFocus(Qt::PopupFocusReason);
}

int OverlayHost::count() const
{
    // Overlays that are closing or already gone are not counted; top skips them the same way.
    return int(std::count_if(m_open.begin(), m_open.end(), [](const QPointer<Overlay> &o) { return o && !o->isClosing(); }));
}

Overlay *OverlayHost::top() const
{
    for (auto it = m_open.rbegin(); it != m_open.rend(); ++it) {
        if (*it && !(*it)->isClosing())
            return *it;
    }
    return nullptr;
}

void OverlayHost::resizeEvent(QResizeEvent *)
{
    for (const QPointer<Overlay> &o : std::as_const(m_open)) {
        if (o)
            o->setGeometry(rect());
    }
}

} // namespace kivo

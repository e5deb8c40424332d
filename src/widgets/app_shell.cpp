/*
 * Builds the shell's three layers as children in creation order, so the navigator lies lowest,
 * snack bars above it and overlays on top, and refits all three to the shell on every resize. It
 * also finds the shell above any widget, and cross-fades a widget by grabbing its old picture,
 * applying the change, then fading a child cover that holds the old picture.
 */
#include "widgets/app_shell.h"

#include "widgets/frame_clock.h"
#include "widgets/navigator.h"
#include "widgets/overlay.h"
#include "widgets/snack_bar.h"

#include <QPainter>
#include <QPixmap>

namespace kivo {

AppShell::AppShell(QWidget *parent)
    : QWidget(parent), m_navigator(new Navigator(this)), m_snackBars(new SnackBarQueue(this)),
      m_overlays(new OverlayHost(this))
{
    setObjectName(QStringLiteral("appShell"));
    m_navigator->setObjectName(QStringLiteral("navigator"));
}

AppShell *AppShell::of(const QWidget *w)
{
    // Starts at `w` itself, so passing the shell returns the shell; a widget outside any shell
    // gets null.
    for (const QWidget *p = w; p; p = p->parentWidget()) {
        if (auto *shell = qobject_cast<AppShell *>(const_cast<QWidget *>(p)))
            return shell;
    }
    return nullptr;
}

void AppShell::resizeEvent(QResizeEvent *)
{
    m_navigator->setGeometry(rect());
    m_snackBars->place(rect());
    m_overlays->setGeometry(rect());
}

namespace {

// The old picture over the new look, fading out.
class FadeCover : public QWidget {
public:
    FadeCover(QWidget *target, QPixmap picture) : QWidget(target), m_picture(std::move(picture)), m_anim(this)
    {
        // Clicks fall through to the target while the old picture fades.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setGeometry(target->rect());
        // The animation value runs from 0 to 1, so the cover's opacity runs from 1 to 0; the cover
        // deletes itself when the animation finishes.
        m_anim.setOnFrame([this](double v) {
            m_opacity = 1 - v;
            update();
        });
        connect(&m_anim, &Animation::finished, this, &QObject::deleteLater);
    }
    void start(int ms)
    {
        show();
        raise();
        m_anim.start(ms, Easing::easeInOut);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setOpacity(m_opacity);
        p.drawPixmap(0, 0, m_picture);
    }

private:
    QPixmap m_picture;
    Animation m_anim;
    double m_opacity = 1;
};

} // namespace

void crossFade(QWidget *target, int ms, const std::function<void()> &change)
{
    // For a hidden target, or with animations off, the change applies at once and no cover is
    // made.
    if (!target->isVisible() || !FrameClock::instance().animationsEnabled()) {
        change();
        return;
    }
    // The grab must come before `change()`, or it would capture the new look.
    QPixmap before = target->grab();
    change();
    (new FadeCover(target, std::move(before)))->start(ms);
}

} // namespace kivo

/*
 * Turns a downward mouse drag at the top of a ScrollView into a refresh request. An
 * application-wide event filter, installed only while the view is shown, tracks left presses in
 * the viewport, takes over the drag once it passes a small slop and hands the distance to setPull,
 * which moves a disc down from above the top edge. A release past kThreshold, or F5, calls
 * request, which enters the refreshing state and emits refreshRequested; settle then animates the
 * pull with m_return to its rest: held in view while refreshing, hidden otherwise.
 */
#include "widgets/pull_to_refresh.h"

#include "widgets/spinner.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>

#include <algorithm>

namespace kivo {

namespace {

// setPull puts the disc's top at pull - kDisc, so the held pull of kRestY + kDisc = 56 leaves its
// top at 16.
constexpr int kDisc = 40;
constexpr int kRestY = 16; // the indicator's top while refreshing
constexpr int kSlop = 4;   // a press that moves less is still a click

// The disc that comes down: a partial arc while pulled, a spinner while refreshing.
class PullIndicator : public QWidget {
public:
    // Transparent to the mouse so the disc never takes clicks meant for the content under it.
    explicit PullIndicator(QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("pullIndicator"));
        setFixedSize(kDisc, kDisc);
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    double progress = 0;
    bool spinning = false;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(palette().color(QPalette::Mid), 1));
        p.setBrush(palette().color(QPalette::Base));
        p.drawEllipse(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
        if (!spinning)
            Spinner::paintArc(p, QRectF(10, 10, 20, 20), palette().color(QPalette::Highlight), progress * 0.75, progress);
    }
};

} // namespace

// The spinner is a child of the indicator, so it moves with the disc.
PullToRefresh::PullToRefresh(QWidget *parent)
    : ScrollView(parent), m_indicator(new PullIndicator(this)), m_spinner(new Spinner(20, m_indicator)), m_return(this)
{
    setObjectName(QStringLiteral("pullToRefresh"));
    m_spinner->move(10, 10);
    m_spinner->hide();
    m_indicator->hide();
    // Each frame interpolates the pull; going from 112 to 56, v = 0.5 gives 84.
    m_return.setOnFrame([this](double v) { setPull(m_returnFrom + (m_returnTo - m_returnFrom) * v); });
}

void PullToRefresh::showEvent(QShowEvent *event)
{
    // Drags may begin on any child of the content, which would take the mouse events
    // first: watch them at the application while on screen.
    qApp->installEventFilter(this);
    ScrollView::showEvent(event);
}

void PullToRefresh::hideEvent(QHideEvent *event)
{
    // Hiding drops the filter and any drag in progress, so a cut-off drag does not resume later.
    qApp->removeEventFilter(this);
    m_tracking = m_pulling = false;
    ScrollView::hideEvent(event);
}

bool PullToRefresh::inViewport(QObject *o) const
{
    // Walks up the parents to the viewport; reaching a window first means another window or popup,
    // which does not count.
    for (auto *w = qobject_cast<QWidget *>(o); w; w = w->parentWidget()) {
        if (w == viewport())
            return true;
        if (w->isWindow())
            return false;
    }
    return false;
}

bool PullToRefresh::eventFilter(QObject *watched, QEvent *event)
{
    const QEvent::Type type = event->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseMove && type != QEvent::MouseButtonRelease)
        return false;
    auto *me = static_cast<QMouseEvent *>(event);
    switch (type) {
    case QEvent::MouseButtonPress:
        if (me->button() == Qt::LeftButton && inViewport(watched)) {
            // A press only arms the pull while the view is at its top and not refreshing; the
            // press itself still reaches the child.
            m_tracking = !m_refreshing && verticalScrollBar()->value() == verticalScrollBar()->minimum();
            m_pulling = false;
            // Global coordinates keep the distance comparable whatever child receives the later
            // moves.
            m_pressY = int(me->globalPosition().y());
        }
        return false;
    case QEvent::MouseMove: {
        if (!m_tracking || !(me->buttons() & Qt::LeftButton))
            return false;
        const int dy = int(me->globalPosition().y()) - m_pressY;
        // With kSlop 4, a move of 5 starts the pull; a running return animation is stopped so it
        // does not fight the drag.
        if (!m_pulling && dy > kSlop) {
            m_pulling = true;
            m_return.stop();
        }
        if (m_pulling) {
            // Clamped to 0..112; dragging back above the press point gives 0 and hides the disc.
            setPull(std::clamp(dy, 0, kMaxPull));
            return true; // the pull owns the drag, not the child under it
        }
        return false;
    }
    default: // release
        // The release always passes on, so the child still sees it.
        if (me->button() != Qt::LeftButton || !m_tracking)
            return false;
        m_tracking = false;
        if (m_pulling) {
            m_pulling = false;
            // Released at 70 the view refreshes; at 50 it slides back to hidden.
            if (m_pull >= kThreshold)
                request();
            else
                settle();
        }
        return false;
    }
}

void PullToRefresh::keyPressEvent(QKeyEvent *event)
{
    // Keys the focused child leaves alone come up here.
    if (event->key() == Qt::Key_F5 && event->modifiers() == Qt::NoModifier) {
        request();
        event->accept();
        return;
    }
    ScrollView::keyPressEvent(event);
}

void PullToRefresh::request()
{
    // Ignored while refreshing, so the signal fires once per refresh.
    if (m_refreshing)
        return;
    setRefreshing(true);
    Q_EMIT refreshRequested();
}

void PullToRefresh::setRefreshing(bool on)
{
    if (on == m_refreshing)
        return;
    m_refreshing = on;
    auto *ind = static_cast<PullIndicator *>(m_indicator);
    ind->spinning = on;
    m_spinner->setVisible(on);
    // Both transitions settle: entering refreshing slides to the held place, leaving it slides
    // out.
    settle();
}

void PullToRefresh::settle()
{
    // Back to rest: hidden, or held in view while refreshing.
    m_returnFrom = m_pull;
    m_returnTo = m_refreshing ? kRestY + kDisc : 0;
    m_return.start(kReturnMs, Easing::easeOut);
}

void PullToRefresh::setPull(double pull)
{
    m_pull = pull;
    auto *ind = static_cast<PullIndicator *>(m_indicator);
    // Progress is pull / 64 capped at 1; a pull of 32 gives 0.5.
    ind->progress = std::min(1.0, pull / kThreshold);
    // Centred horizontally; a pull of 40 brings the whole disc into view with its top at 0.
    m_indicator->move((width() - kDisc) / 2, int(pull) - kDisc);
    m_indicator->setVisible(pull > 0);
    // Raised so the disc stays over the viewport's content.
    m_indicator->raise();
    m_indicator->update();
}

void PullToRefresh::resizeEvent(QResizeEvent *event)
{
    ScrollView::resizeEvent(event);
    // Recentres the disc after a width change.
    setPull(m_pull);
}

} // namespace kivo

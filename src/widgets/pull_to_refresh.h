#pragma once

#include "widgets/frame_clock.h"
#include "widgets/scroll_view.h"

namespace kivo {

class Spinner;

// A scroll area that refreshes on a downward mouse drag begun while it is scrolled to the
// top and released past the threshold, and on F5 while it or a child has the focus. It
// then shows the refreshing indicator until setRefreshing(false); requests meanwhile are
// ignored.
class PullToRefresh : public ScrollView {
    Q_OBJECT
public:
    explicit PullToRefresh(QWidget *parent = nullptr);

    void setRefreshing(bool on);
    bool isRefreshing() const { return m_refreshing; }
    // How far the indicator is pulled down now, in pixels.
    int pullDistance() const { return int(m_pull); }

    static constexpr int kThreshold = 64;
    static constexpr int kMaxPull = 112;
    static constexpr int kReturnMs = 200;

Q_SIGNALS:
    void refreshRequested();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    bool inViewport(QObject *o) const;
    void request();
    void setPull(double pull);
    void settle();

    QWidget *m_indicator;
    Spinner *m_spinner;
    Animation m_return;
    double m_pull = 0;
    double m_returnFrom = 0;
    double m_returnTo = 0;
    int m_pressY = 0;
    bool m_tracking = false;
    bool m_pulling = false;
    bool m_refreshing = false;
};

} // namespace kivo

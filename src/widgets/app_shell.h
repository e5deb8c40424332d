#pragma once

#include <QWidget>

#include <functional>

namespace kivo {

class Navigator;
class OverlayHost;
class SnackBarQueue;

// The application proper as the window holds it, in z-order: the navigator's pages, the
// snack bars, then the sheets and dialogs.
class AppShell : public QWidget {
    Q_OBJECT
public:
    explicit AppShell(QWidget *parent = nullptr);

    Navigator *navigator() const { return m_navigator; }
    SnackBarQueue *snackBars() const { return m_snackBars; }
    OverlayHost *overlays() const { return m_overlays; }

    // The shell that holds `w`, or null.
    static AppShell *of(const QWidget *w);

protected:
    void resizeEvent(QResizeEvent *) override;

private:
    Navigator *m_navigator;
    SnackBarQueue *m_snackBars;
    OverlayHost *m_overlays;
};

// Changes `target`'s look through `change` and fades from the old picture to the new one
// over `ms` on the frame clock.
void crossFade(QWidget *target, int ms, const std::function<void()> &change);

} // namespace kivo

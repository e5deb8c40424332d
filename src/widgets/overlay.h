#pragma once

#include "widgets/frame_clock.h"

#include <QList>
#include <QPointer>
#include <QWidget>

namespace kivo {

class Card;

// One bottom sheet, dialog or menu over the window: a scrim (none for a menu) and a panel
// holding `content`. A dismissible one closes on Esc and on a click outside the panel.
// Closing animates out and deletes the overlay with its content.
class Overlay : public QWidget {
    Q_OBJECT
public:
    // menu: a card-coloured list beside the control that opened it.
    enum class Kind { sheet, dialog, menu };

    Kind kind() const { return m_kind; }
    bool isDismissible() const { return m_dismissible; }
    void setDismissible(bool on) { m_dismissible = on; }
    QWidget *content() const { return m_content; }
    Card *panel() const { return m_panel; }
    bool isClosing() const { return m_closing; }

    void close();

    static constexpr int kSlideMs = 250;

Q_SIGNALS:
    // Once, when it starts to close.
    void closed();

protected:
    void paintEvent(QPaintEvent *) override;
    void mousePressEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void resizeEvent(QResizeEvent *) override;

private:
    friend class OverlayHost;
    Overlay(Kind kind, QWidget *content, bool dismissible, QWidget *host);
    void layoutPanel();
    void layoutMenu();

    Kind m_kind;
    QWidget *m_content;
    Card *m_panel;
    bool m_dismissible;
    bool m_closing = false;
    Animation m_anim;
    double m_shown = 0; // 0 hidden .. 1 fully in
    QRect m_anchor;     // a menu's control, in the overlay's coordinates
};

// The layer of the window that holds its sheets and dialogs, above the pages and the
// snack bars. It lets clicks through while nothing is open.
class OverlayHost : public QWidget {
    Q_OBJECT
public:
    explicit OverlayHost(QWidget *parent = nullptr);
    ~OverlayHost() override;

    Overlay *showSheet(QWidget *content, bool dismissible = true);
    Overlay *showDialog(QWidget *content, bool dismissible = true);
    // Below `anchor` (above it when there is no room), aligned with its right edge.
    Overlay *showMenu(QWidget *content, const QWidget *anchor);

    int count() const;
    Overlay *top() const;

    // The host of the window that holds `w`; null outside an app shell.
    static OverlayHost *of(const QWidget *w);

Q_SIGNALS:
    void changed();

protected:
    void resizeEvent(QResizeEvent *) override;

private:
    // `anchor`: a menu's control, in the window's coordinates.
    Overlay *open(Overlay::Kind kind, QWidget *content, bool dismissible, const QRect &anchor);
    void focusTop();

    QList<QPointer<Overlay>> m_open;
};

} // namespace kivo

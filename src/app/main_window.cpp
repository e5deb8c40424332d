/*
 * Provides the single top-level window, fixed at 400 x 800. It holds one content widget that
 * always fills it, emits firstFrame on its first paint, and when closing is blocked it emits
 * closeRequested instead of closing. WindowManager reaches the window through a guarded pointer,
 * so each of its calls does nothing once the window has been deleted. prepare() returns the window
 * to a normal state, sizes it and centres it on a screen. prepareAndShow() then shows and focuses
 * it and pins its size, and the window's closeRequested is forwarded as WindowControl's signal.
 */
#include "app/main_window.h"

#include <QCloseEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QScreen>

#include <algorithm>

namespace kivo {

MainWindow::MainWindow(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("mainWindow"));
    setWindowTitle(QStringLiteral("Kivo VPN"));
    // A normal title bar with its buttons (no maximise: the size is fixed), and a place
    // in the taskbar.
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint
                   | Qt::WindowCloseButtonHint);
    resize(kWidth, kHeight);
}

// content must not be null. The old widget is deleted later from the event loop rather than at
// once, so a replacement can be made from inside the old widget's own handlers.
void MainWindow::setContent(QWidget *content)
{
    if (m_content == content)
        return;
    QWidget *old = m_content;
    m_content = content;
    content->setParent(this);
    content->setGeometry(rect());
    content->show();
    if (old)
        old->deleteLater();
}

void MainWindow::resizeEvent(QResizeEvent *)
{
    if (m_content)
        m_content->setGeometry(rect());
}

// The window draws nothing itself, and m_painted limits firstFrame to one emission per window.
void MainWindow::paintEvent(QPaintEvent *)
{
    if (!m_painted) {
        m_painted = true;
        Q_EMIT firstFrame();
    }
}

// While closing is blocked, the close is ignored and the window stays open; the owner is told
// through closeRequested.
void MainWindow::closeEvent(QCloseEvent *event)
{
    if (m_preventClose) {
        event->ignore();
        Q_EMIT closeRequested();
        return;
    }
    event->accept();
}

WindowManager::WindowManager(MainWindow *window, QObject *parent) : WindowControl(parent), m_window(window)
{
    connect(window, &MainWindow::closeRequested, this, &WindowControl::closeRequested);
}

// On available (0,0,1366x700) a 400x800 rectangle centres at top -50, and the clamp moves it to 0,
// so the title bar stays reachable and the bottom runs off the screen instead.
QRect WindowManager::centred(const QSize &size, const QRect &available)
{
    QRect r(QPoint(0, 0), size);
    r.moveCenter(available.center());
    // Never above or left of the display's usable area (a small display).
    r.moveTop(std::max(r.top(), available.top()));
    r.moveLeft(std::max(r.left(), available.left()));
    return r;
}

void WindowManager::prepare()
{
    if (!m_window)
        return;
    Qt::WindowStates state = m_window->windowState();
    // Clears these states first so that the size and position set next apply to a normal window.
    state &= ~(Qt::WindowFullScreen | Qt::WindowMaximized | Qt::WindowMinimized);
    m_window->setWindowState(state);
    m_window->resize(MainWindow::kWidth, MainWindow::kHeight);
    // Uses the screen under the pointer, or else the primary screen; with neither, only the state,
    // size and title are set.
    QScreen *screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (screen) {
        // The frame is not known before the first show; centre the client area.
        m_window->setScreen(screen);
        m_window->move(centred(QSize(MainWindow::kWidth, MainWindow::kHeight), screen->availableGeometry()).topLeft());
    }
    m_window->setWindowTitle(QStringLiteral("Kivo VPN"));
}

void WindowManager::prepareAndShow()
{
    prepare();
    show();
    focus();
    // Pins the size the window has after showing.
    setResizable(false);
}

void WindowManager::show()
{
    if (!m_window)
        return;
    // Clears the minimised state so that showing does not leave the window minimised.
    if (m_window->windowState() & Qt::WindowMinimized)
        m_window->setWindowState(m_window->windowState() & ~Qt::WindowMinimized);
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
}

void WindowManager::focus()
{
    if (!m_window)
        return;
    m_window->raise();
    m_window->activateWindow();
}

void WindowManager::hide()
{
    if (m_window)
        m_window->hide();
}

void WindowManager::setPreventClose(bool on)
{
    if (m_window)
        m_window->setPreventClose(on);
}

bool WindowManager::isPreventClose() const
{
    // Returns false once the window is gone.
    return m_window && m_window->isPreventClose();
}

void WindowManager::setResizable(bool on)
{
    if (!m_window)
        return;
    // true lifts both limits; false sets the minimum and maximum to the current size.
    if (on) {
        m_window->setMinimumSize(0, 0);
        m_window->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    } else {
        m_window->setFixedSize(m_window->size());
    }
}

} // namespace kivo

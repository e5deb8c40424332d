#include "host/windows/host_window_manager.h"

#include "app/main_window.h"
#include "host/windows/native/window_frame.h"
#include "host/windows/qt_engine.h"

#include <QCoreApplication>

#include <windows.h>

namespace kivo::host {

// The filter leaves the dispatcher with the manager (QAbstractNativeEventFilter's own
// destructor).
HostWindowManager::HostWindowManager(MainWindow *window, QtEngine &engine) : m_window(window), m_engine(engine)
{
    QCoreApplication::instance()->installNativeEventFilter(this);
}

void HostWindowManager::prepareAndShow()
{
    const HWND top = m_engine.topLevelWindow();
    RestoreNormal(top);
    PlaceCentredUnderPointer(top, MainWindow::kWidth, MainWindow::kHeight);
    SetTitle(top, L"Kivo VPN");
    show();
    focus();
    SetResizable(top, false);
}

void HostWindowManager::show()
{
    if (m_window)
        m_window->show();
    // Before its first frame the host window is still waiting for it and shows itself then.
    if (m_engine.framePresented())
        ShowAndActivate(m_engine.topLevelWindow());
}

void HostWindowManager::focus()
{
    const HWND top = m_engine.topLevelWindow();
    if (IsWindowVisible(top))
        BringToFront(top);
}

void HostWindowManager::hide()
{
    // The main window too: inside a hidden window it would go on animating unseen.
    if (m_window)
        m_window->hide();
    Hide(m_engine.topLevelWindow());
}

bool HostWindowManager::nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result)
{
    if (eventType != "windows_generic_MSG")
        return false;
    const MSG *msg = static_cast<const MSG *>(message);
    if (msg->hwnd != m_engine.topLevelWindow())
        return false;
    if (msg->message == WM_SIZE) {
        // Minimised, the main window counts as hidden, so that nothing animates in the
        // taskbar; it comes back with the window.
        if (m_window && msg->wParam == SIZE_MINIMIZED)
            m_window->hide();
        else if (m_window && m_window->isHidden() && IsWindowVisible(msg->hwnd))
            m_window->show();
        return false;
    }
    if (msg->message != WM_CLOSE || !m_preventClose)
        return false;
    *result = 0;
    // Not from inside the window procedure: the receiver hides the window.
    QMetaObject::invokeMethod(this, &WindowControl::closeRequested, Qt::QueuedConnection);
    return true;
}

} // namespace kivo::host

#pragma once

#include "platform/tray.h"

#include <QAbstractNativeEventFilter>
#include <QPointer>

namespace kivo {
class MainWindow;
}

namespace kivo::host {

class QtEngine;

// The window manager inside the host program: the main window is the engine's content,
// and what a user sees and moves is the host's top-level window. That window is brought
// back to normal, sized to 400 x 800 on the display under the pointer, centred there and
// titled before it first shows (with the engine's first frame), and shown, focused and
// hidden for the tray; its close becomes closeRequested() while the close is prevented.
// The main window is hidden with it and while it is minimised, as the frame clock expects.
class HostWindowManager : public WindowControl, public QAbstractNativeEventFilter {
    Q_OBJECT
public:
    HostWindowManager(MainWindow *window, QtEngine &engine);

    void prepareAndShow();

    void show() override;
    void focus() override;
    void hide() override;
    void setPreventClose(bool on) override { m_preventClose = on; }
    bool isPreventClose() const override { return m_preventClose; }

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result) override;

private:
    QPointer<MainWindow> m_window;
    QtEngine &m_engine;
    bool m_preventClose = false;
};

} // namespace kivo::host

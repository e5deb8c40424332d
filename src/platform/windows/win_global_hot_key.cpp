#include "platform/windows/win_global_hot_key.h"

#include "core/log.h"
#include "platform/windows/native/hot_key.h"

#include <QCoreApplication>

#include <windows.h>

namespace kivo {

WinGlobalHotKey::WinGlobalHotKey(QObject *parent) : GlobalHotKey(parent) {}

WinGlobalHotKey::~WinGlobalHotKey()
{
    unregisterAll();
}

bool WinGlobalHotKey::registerKey()
{
    if (m_registered)
        return true;
    QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        return false; // no event loop to deliver the key
    std::string error;
    if (!hotkey::registerToggle(error)) {
        Log::line(QStringLiteral("GlobalHotKey: ") + QString::fromStdString(error));
        return false;
    }
    app->installNativeEventFilter(this);
    m_registered = true;
    return true;
}

void WinGlobalHotKey::unregisterAll()
{
    if (!m_registered)
        return;
    hotkey::unregisterToggle();
    if (QCoreApplication *app = QCoreApplication::instance())
        app->removeNativeEventFilter(this);
    m_registered = false;
}

bool WinGlobalHotKey::nativeEventFilter(const QByteArray &eventType, void *message, qintptr *)
{
    if (eventType != "windows_generic_MSG")
        return false;
    const MSG *msg = static_cast<const MSG *>(message);
    if (!hotkey::isToggle(msg->message, msg->wParam))
        return false;
    // Not from inside the dispatcher: a receiver may give the key up.
    QMetaObject::invokeMethod(this, &GlobalHotKey::pressed, Qt::QueuedConnection);
    return true;
}

} // namespace kivo

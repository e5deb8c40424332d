#include "platform/windows/win_global_hot_key.h"

#include "core/log.h"

namespace kivo {

WinGlobalHotKey::WinGlobalHotKey(QObject *parent)
    : GlobalHotKey(parent),
      // Not from inside the window procedure: a receiver may give the key up.
      m_key([this] { QMetaObject::invokeMethod(this, &GlobalHotKey::pressed, Qt::QueuedConnection); })
{
}

WinGlobalHotKey::~WinGlobalHotKey()
{
    unregisterAll();
}

bool WinGlobalHotKey::registerKey()
{
    std::string error;
    if (m_key.registerKey(error))
        return true;
    Log::line(QStringLiteral("GlobalHotKey: ") + QString::fromStdString(error));
    return false;
}

void WinGlobalHotKey::unregisterAll()
{
    m_key.unregisterKey();
}

} // namespace kivo

#pragma once

#include "platform/global_hot_key.h"
#include "platform/windows/native/hot_key.h"

namespace kivo {

// Ctrl+Alt+V through RegisterHotKey for a message window of its own, which works in Qt's
// event loop and in the host program's message loop alike.
class WinGlobalHotKey : public GlobalHotKey {
    Q_OBJECT
public:
    explicit WinGlobalHotKey(QObject *parent = nullptr);
    ~WinGlobalHotKey() override;

    bool registerKey() override;
    void unregisterAll() override;
    bool isRegistered() const override { return m_key.isRegistered(); }

private:
    hotkey::ToggleKey m_key;
};

} // namespace kivo

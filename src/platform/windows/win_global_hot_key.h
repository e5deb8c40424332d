#pragma once

#include "platform/global_hot_key.h"

#include <QAbstractNativeEventFilter>

namespace kivo {

// Ctrl+Alt+V through RegisterHotKey for the UI thread; WM_HOTKEY is picked out of the
// thread's messages by a native event filter.
class WinGlobalHotKey : public GlobalHotKey, public QAbstractNativeEventFilter {
    Q_OBJECT
public:
    explicit WinGlobalHotKey(QObject *parent = nullptr);
    ~WinGlobalHotKey() override;

    bool registerKey() override;
    void unregisterAll() override;
    bool isRegistered() const override { return m_registered; }

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result) override;

private:
    bool m_registered = false;
};

} // namespace kivo

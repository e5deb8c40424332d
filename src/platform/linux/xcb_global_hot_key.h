#pragma once

#include "platform/global_hot_key.h"

#include <QSocketNotifier>

#include <cstdint>
#include <memory>
#include <vector>

struct xcb_connection_t;

namespace kivo {

// Ctrl+Alt+V on X11: a key grab on the root window over a connection of its own, whose
// events arrive through a socket notifier. Needs DISPLAY; refuses Wayland sessions, where
// an X grab only sees keys typed into X programs.
class XcbGlobalHotKey : public GlobalHotKey {
    Q_OBJECT
public:
    explicit XcbGlobalHotKey(QObject *parent = nullptr);
    ~XcbGlobalHotKey() override;

    bool registerKey() override;
    void unregisterAll() override;
    bool isRegistered() const override { return m_connection != nullptr; }

private:
    bool grab();
    void ungrab();
    void readEvents();
    void closeConnection();
    std::vector<uint16_t> modifierSets() const;

    xcb_connection_t *m_connection = nullptr;
    uint32_t m_root = 0;
    std::vector<uint8_t> m_keycodes;
    uint16_t m_modifiers = 0;
    uint16_t m_numLock = 0;
    std::unique_ptr<QSocketNotifier> m_notifier;
    struct {
        uint8_t keycode = 0;
        uint32_t time = 0;
    } m_lastRelease;
};

} // namespace kivo

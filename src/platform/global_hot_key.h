#pragma once

#include <QObject>

#include <memory>

namespace kivo {

// The system-wide hot key Ctrl+Alt+V: works while another program has the focus and
// fires on key-down.
class GlobalHotKey : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Takes Ctrl+Alt+V. False when the session offers no global keys (Wayland, no
    // display) or another program holds the key; the reason is logged.
    virtual bool registerKey() = 0;
    // Gives the key up; harmless when it is not held.
    virtual void unregisterAll() = 0;
    virtual bool isRegistered() const = 0;

Q_SIGNALS:
    void pressed();
};

// The implementation for this OS; it needs a running event loop to deliver `pressed`.
std::unique_ptr<GlobalHotKey> createGlobalHotKey();

} // namespace kivo

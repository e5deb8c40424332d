#pragma once

#include <QObject>
#include <QPointer>

namespace kivo {

// Names the app navigator's state from anywhere: the root widget attaches its navigator
// to the key, and whoever holds the key reaches it through currentState().
class NavigatorKey {
public:
    QObject *currentState() const { return m_state; }
    void attach(QObject *navigatorState) { m_state = navigatorState; }

private:
    QPointer<QObject> m_state;
};

// A change-notifying service without state of its own; its one member is the app
// navigator's key.
class UpdateService : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Made on first use; lives as long as the process.
    static NavigatorKey &navigatorKey();

Q_SIGNALS:
    void changed();
};

} // namespace kivo

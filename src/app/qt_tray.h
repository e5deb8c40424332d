#pragma once

#include "platform/tray.h"

#include <QList>
#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>

#include <functional>
#include <memory>

namespace kivo {

// The tray over QSystemTrayIcon. Icon paths are asset paths ("assets/icon/...").
//
// The provider re-sets the menu every second while connected: the entries of the
// existing menu are updated in place, so that a menu the user has open stays open. A new
// menu is built only when the kinds and order of the entries change; the old one goes
// once control is back in the event loop, never while one of its entries is handled.
class QtTray : public Tray {
    Q_OBJECT
public:
    explicit QtTray(QObject *parent = nullptr);
    ~QtTray() override;

    void init(const QString &title, const QString &iconPath, const QString &toolTip) override;
    void setIcon(const QString &iconPath) override;
    void setToolTip(const QString &toolTip) override;
    void setContextMenu(const QList<TrayMenuEntry> &entries) override;
    void popUpContextMenu() override;

    // The menu the icon shows; null before the first setContextMenu().
    QMenu *contextMenu() const { return m_menu; }

private:
    using Actions = QList<std::function<void()>>;

    std::unique_ptr<QSystemTrayIcon> m_icon;
    QPointer<QMenu> m_menu;
    QList<bool> m_shape;               // per entry: a separator or not
    std::shared_ptr<Actions> m_actions; // the current menu's actions, by entry
};

} // namespace kivo

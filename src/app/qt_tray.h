#pragma once

#include "platform/tray.h"

#include <QMenu>
#include <QSystemTrayIcon>

#include <memory>

namespace kivo {

// The tray over QSystemTrayIcon. Icon paths are asset paths ("assets/icon/...") resolved
// against the folder of the executable, then the working folder.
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

    static QString resolveAsset(const QString &assetPath);

private:
    std::unique_ptr<QSystemTrayIcon> m_icon;
    std::unique_ptr<QMenu> m_menu;
};

} // namespace kivo

#include "app/qt_tray.h"

#include "core/failures.h"

#include <QCoreApplication>
#include <QCursor>
#include <QDir>
#include <QFile>
#include <QIcon>

namespace kivo {

QtTray::QtTray(QObject *parent) : Tray(parent) {}

QtTray::~QtTray() = default;

QString QtTray::resolveAsset(const QString &assetPath)
{
    for (const QString &base : {QCoreApplication::applicationDirPath(), QDir::currentPath()}) {
        const QString candidate = QDir(base).filePath(assetPath);
        if (QFile::exists(candidate))
            return candidate;
    }
    return assetPath;
}

void QtTray::init(const QString &title, const QString &iconPath, const QString &toolTip)
{
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        throw AppException(QStringLiteral("the desktop has no notification area"));
    m_icon = std::make_unique<QSystemTrayIcon>(QIcon(resolveAsset(iconPath)));
    m_icon->setToolTip(toolTip);
    Q_UNUSED(title)
    connect(m_icon.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger)
            Q_EMIT trayEvent(QStringLiteral("click"));
        else if (reason == QSystemTrayIcon::Context)
            Q_EMIT trayEvent(QStringLiteral("right-click"));
    });
    m_icon->show();
}

void QtTray::setIcon(const QString &iconPath)
{
    if (m_icon)
        m_icon->setIcon(QIcon(resolveAsset(iconPath)));
}

void QtTray::setToolTip(const QString &toolTip)
{
    if (m_icon)
        m_icon->setToolTip(toolTip);
}

void QtTray::setContextMenu(const QList<TrayMenuEntry> &entries)
{
    auto menu = std::make_unique<QMenu>();
    for (const TrayMenuEntry &e : entries) {
        if (e.isSeparator()) {
            menu->addSeparator();
            continue;
        }
        QAction *a = menu->addAction(e.label);
        a->setEnabled(e.enabled);
        const auto action = e.action;
        QObject::connect(a, &QAction::triggered, a, [action] {
            if (action)
                action();
        });
    }
    if (m_icon)
        m_icon->setContextMenu(menu.get());
    m_menu = std::move(menu); // the old menu goes only after the icon lets go of it
}

void QtTray::popUpContextMenu()
{
    // Some desktops already open the context menu on a right click.
    if (m_menu && !m_menu->isVisible())
        m_menu->popup(QCursor::pos());
}

} // namespace kivo

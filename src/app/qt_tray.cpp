#include "app/qt_tray.h"

#include "core/asset_path.h"
#include "core/failures.h"

#include <QCursor>
#include <QIcon>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace kivo {

namespace {
// Qt opens the menu of the icon on a right click itself, but on Windows with no regard
// for the foreground: there the tray's right click opens it (popUpContextMenu).
#ifdef Q_OS_WIN
constexpr bool kIconOpensMenu = false;
#else
constexpr bool kIconOpensMenu = true;
#endif
} // namespace

QtTray::QtTray(QObject *parent) : Tray(parent) {}

QtTray::~QtTray()
{
    m_icon.reset(); // lets go of the menu first
    delete m_menu.data();
}

void QtTray::init(const QString &title, const QString &iconPath, const QString &toolTip)
{
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        throw AppException(QStringLiteral("the desktop has no notification area"));
    m_icon = std::make_unique<QSystemTrayIcon>(QIcon(resolveAssetPath(iconPath)));
    m_icon->setToolTip(toolTip);
    Q_UNUSED(title)
    connect(m_icon.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger)
            Q_EMIT trayEvent(QStringLiteral("click"));
        else if (reason == QSystemTrayIcon::Context)
            Q_EMIT trayEvent(QStringLiteral("right-click"));
    });
    if (m_menu && kIconOpensMenu)
        m_icon->setContextMenu(m_menu);
    m_icon->show();
}

void QtTray::setIcon(const QString &iconPath)
{
    if (m_icon)
        m_icon->setIcon(QIcon(resolveAssetPath(iconPath)));
}

void QtTray::setToolTip(const QString &toolTip)
{
    if (m_icon)
        m_icon->setToolTip(toolTip);
}

void QtTray::setContextMenu(const QList<TrayMenuEntry> &entries)
{
    QList<bool> shape;
    auto actions = std::make_shared<Actions>();
    for (const TrayMenuEntry &e : entries) {
        shape << e.isSeparator();
        actions->append(e.action);
    }

    if (m_menu && shape == m_shape) {
        const QList<QAction *> items = m_menu->actions();
        for (qsizetype i = 0; i < entries.size(); ++i) {
            if (entries[i].isSeparator())
                continue;
            items[i]->setText(entries[i].label);
            items[i]->setEnabled(entries[i].enabled);
        }
        *m_actions = *actions;
        return;
    }

    auto *menu = new QMenu;
    for (qsizetype i = 0; i < entries.size(); ++i) {
        if (entries[i].isSeparator()) {
            menu->addSeparator();
            continue;
        }
        QAction *a = menu->addAction(entries[i].label);
        a->setEnabled(entries[i].enabled);
        // Through the list this menu shares with later in-place updates; a copy runs, since
        // the action may itself set a new menu.
        QObject::connect(a, &QAction::triggered, a, [actions, i] {
            const std::function<void()> action = actions->value(i);
            if (action)
                action();
        });
    }
    if (m_icon && kIconOpensMenu)
        m_icon->setContextMenu(menu);
    if (m_menu)
        m_menu->deleteLater();
    m_menu = menu;
    m_shape = shape;
    m_actions = actions;
}

void QtTray::popUpContextMenu()
{
    // Where the icon opens its menu itself, it is open by now.
    if (!m_menu || m_menu->isVisible())
        return;
#ifdef Q_OS_WIN
    // The right click was the shell's: a popup of a program that is not in the foreground
    // loses the mouse at once and closes again.
    SetForegroundWindow(reinterpret_cast<HWND>(m_menu->winId()));
#endif
    m_menu->popup(QCursor::pos());
}

} // namespace kivo

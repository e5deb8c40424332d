#pragma once

#include <QList>
#include <QObject>
#include <QString>

#include <functional>

namespace kivo {

// One entry of the tray's context menu: a label with its action, or a separator.
struct TrayMenuEntry {
    QString label; // empty for a separator
    bool enabled = true;
    std::function<void()> action;

    bool isSeparator() const { return label.isEmpty(); }
    static TrayMenuEntry separator() { return TrayMenuEntry{}; }
};

// The icon in the notification area. Implemented over QSystemTrayIcon in the app layer,
// so that the services stay free of Qt Widgets.
class Tray : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Throws AppException when the desktop has no notification area.
    virtual void init(const QString &title, const QString &iconPath, const QString &toolTip) = 0;
    virtual void setIcon(const QString &iconPath) = 0;
    virtual void setToolTip(const QString &toolTip) = 0;
    // Replaces the whole context menu.
    virtual void setContextMenu(const QList<TrayMenuEntry> &entries) = 0;
    virtual void popUpContextMenu() = 0;

Q_SIGNALS:
    // "click" for a left click, "right-click" for a right click.
    void trayEvent(const QString &event);
};

// The main window as the desktop integration sees it. The screens fill it in.
class WindowControl : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Restores a minimised window, shows it and brings it to the front.
    virtual void show() = 0;
    virtual void focus() = 0;
    virtual void hide() = 0;
    // While on, the close button raises closeRequested() instead of closing.
    virtual void setPreventClose(bool on) = 0;
    virtual bool isPreventClose() const = 0;

Q_SIGNALS:
    void closeRequested();
};

} // namespace kivo

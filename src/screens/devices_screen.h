#pragma once

#include "models/models.h"
#include "screens/screen_services.h"
#include "widgets/navigator.h"

#include <QCoro/QCoroTask>
#include <QList>

class QVBoxLayout;

namespace kivo {

class PullToRefresh;

// The devices signed in to the account, this one marked; any other can be signed out
// after a confirmation. Reloads the list when first shown and on pull-to-refresh.
class DevicesScreen : public Page {
    Q_OBJECT
public:
    explicit DevicesScreen(const ScreenServices &services, QWidget *parent = nullptr);

    // Shows these sessions, in their order (the device service's list on each change).
    void showSessions(const QList<DeviceSession> &sessions);

    // The icon of a device card for the system a session names, and its colour.
    static QString iconName(const QString &os);
    static QRgb iconColor(const QString &os);
    // "05.03 14:07"
    static QString lastActiveText(const QDateTime &lastActive);

protected:
    void showEvent(QShowEvent *event) override;

private:
    void refresh();
    void retext();
    void confirmLogout(const QString &sessionId, const QString &deviceName);
    QCoro::Task<> reload();

    ScreenServices m_services;
    PullToRefresh *m_list;
    QVBoxLayout *m_column;
    QList<QWidget *> m_cards;
    QList<DeviceSession> m_shown;
    bool m_loaded = false;
};

} // namespace kivo

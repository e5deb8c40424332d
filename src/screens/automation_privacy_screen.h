#pragma once

#include "screens/screen_services.h"
#include "widgets/navigator.h"

#include <QStringList>

class QLabel;

namespace kivo {

class DropDown;
class SectionHeader;
class Switch;

// The connection's advanced settings: the bypass list, the kill switch, the DNS server,
// auto-connect, Wi-Fi protection and the dark theme. Every control shows the provider's
// value and changes it through the provider's setter.
class AutomationPrivacyScreen : public Page {
    Q_OBJECT
public:
    explicit AutomationPrivacyScreen(const ScreenServices &services, QWidget *parent = nullptr);

private:
    void refresh();
    Switch *addSwitch(QWidget *row);

    ScreenServices m_services;
    QWidget *m_column;
    SectionHeader *m_routing;
    SectionHeader *m_security;
    QLabel *m_bypassTitle;
    QLabel *m_bypassText;
    Switch *m_killSwitch;
    DropDown *m_dns;
    Switch *m_autoConnect;
    Switch *m_wifi;
    Switch *m_dark;
};

} // namespace kivo

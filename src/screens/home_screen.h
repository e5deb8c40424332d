#pragma once

#include "screens/screen_services.h"
#include "widgets/navigator.h"

class QLabel;

namespace kivo {

class PillButton;

// The home screen: the connection's state and the power toggle.
class HomeScreen : public Page {
    Q_OBJECT
public:
    explicit HomeScreen(const ScreenServices &services, QWidget *parent = nullptr);

private:
    void refresh();

    ScreenServices m_services;
    QLabel *m_status;
    QLabel *m_location;
    PillButton *m_toggle;
};

} // namespace kivo

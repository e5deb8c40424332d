#pragma once

#include "screens/screen_services.h"
#include "widgets/navigator.h"

#include <QCoro/QCoroTask>

class QLabel;
class QLineEdit;

namespace kivo {

class PillButton;

// Sign-in: e-mail and password, or going on as a guest.
class AuthScreen : public Page {
    Q_OBJECT
public:
    explicit AuthScreen(const ScreenServices &services, QWidget *parent = nullptr);

private:
    void retranslate();
    QCoro::Task<> signIn(QString email, QString password);

    ScreenServices m_services;
    QLabel *m_heading;
    QLineEdit *m_email;
    QLineEdit *m_password;
    QLabel *m_error;
    PillButton *m_signIn;
    PillButton *m_guest;
};

} // namespace kivo

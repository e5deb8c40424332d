#pragma once

#include "screens/screen_services.h"
#include "widgets/navigator.h"

#include <QCoro/QCoroTask>
#include <QPointer>

class QAbstractButton;
class QLabel;

namespace kivo {

class Card;
class ElidedLabel;
class Overlay;
class PillButton;

// The account page: for a signed-in user the e-mail, the user id (copied on a tap), the
// premium status and end date, buying or renewing premium, a password-reset mail and
// deleting the account; for a guest an invitation to log in.
class ProfileDetailScreen : public Page {
    Q_OBJECT
public:
    explicit ProfileDetailScreen(const ScreenServices &services, QWidget *parent = nullptr);

private:
    void refresh();
    void copyUid();
    void resetPassword();
    QCoro::Task<> sendReset(QString email);
    void confirmDelete();
    QCoro::Task<> deleteAccount(QPointer<Overlay> dialog, QPointer<PillButton> button);
    void logInFromGuest();
    void showPaymentDialog();
    void showCustomToast(const QString &message, bool isError = false);

    ScreenServices m_services;
    QLabel *m_name;
    Card *m_guestCard;
    QLabel *m_guestTitle;
    QLabel *m_guestText;
    PillButton *m_guestLogIn;
    QWidget *m_signedIn;
    Card *m_infoCard;
    QLabel *m_statusLabel;
    ElidedLabel *m_status;
    QWidget *m_expiresRow;
    QWidget *m_expiresDivider;
    QLabel *m_expiresLabel;
    ElidedLabel *m_expires;
    QAbstractButton *m_uid;
    PillButton *m_pay;
    PillButton *m_reset;
    PillButton *m_delete;
};

} // namespace kivo

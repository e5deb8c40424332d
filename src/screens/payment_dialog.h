#pragma once

#include "screens/screen_services.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>

class QLabel;

namespace kivo {

class Overlay;
class PillButton;
class SnackBarQueue;
class Spinner;

// The SBP payment dialog: price, note, CANCEL and PAY WITH SBP. Pay creates the payment,
// opens its page in the browser and polls it every 2 s while the dialog is open; a paid
// result closes the dialog, synchronises the panels as premium, reloads the account and
// shows the success notice. Closing the dialog stops the poll. Not closable by a click
// outside it.
//
// The home variant turns a guest away (in open()) and shows the home's notices while the
// screen that opened it lives; the profile variant shows plain notices, and a failure
// only while the dialog is still open.
class PaymentDialog : public QWidget {
    Q_OBJECT
public:
    enum class Variant { home, profile };
    enum class Phase { ready, creating, polling };

    // `parent` is the screen that opens it (the dialog keeps a weak reference to it for
    // its notices); the overlay host takes the dialog over when it is shown.
    PaymentDialog(const ScreenServices &services, Variant variant, QWidget *parent = nullptr);
    ~PaymentDialog() override;

    // Shows a dialog for `screen` as a non-dismissible dialog of its window; the home
    // variant shows the sign-in notice to a guest instead and returns null.
    static Overlay *open(QWidget *screen, const ScreenServices &services, Variant variant);

    Variant variant() const { return m_variant; }
    Phase phase() const;
    bool isClosed() const { return m_closed; }
    PillButton *payButton() const { return m_pay; }
    PillButton *cancelButton() const { return m_cancel; }
    // Closes the overlay that holds the dialog.
    void dismiss();

protected:
    bool event(QEvent *event) override;

private:
    static QCoro::Task<> pay(QPointer<PaymentDialog> self, ScreenServices services, Variant variant,
                             QPointer<QWidget> screen, QPointer<SnackBarQueue> queue, bool russian);
    static QCoro::Task<> finishPaid(QPointer<PaymentDialog> self, ScreenServices services, Variant variant,
                                    QPointer<QWidget> screen, QPointer<SnackBarQueue> queue, bool russian);
    void onPay();
    void onClosed();
    void refresh();
    void attachTo(Overlay *overlay);

    ScreenServices m_services;
    Variant m_variant;
    bool m_russian;
    QPointer<QWidget> m_screen;
    QPointer<Overlay> m_overlay;
    bool m_creating = false;
    bool m_closed = false;
    Spinner *m_progress;
    PillButton *m_cancel;
    PillButton *m_pay;
};

} // namespace kivo

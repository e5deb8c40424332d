#pragma once

#include "models/models.h"
#include "services/app_dio.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>

namespace kivo {

// Premium bought through SBP: a cloud function creates the payment (its page opens in
// the browser), and while the payment dialog is open the service asks a second function
// every 2 s whether it has been paid.
class PaymentService : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kPollPeriod{2000};
    using OnResult = std::function<void(bool)>;

    // `functionCaller` is the cloud-function call (AppDio::callFunctionValue() in the app).
    explicit PaymentService(AppDio::CallFunction functionCaller, QObject *parent = nullptr,
                            std::chrono::milliseconds pollPeriod = kPollPeriod);
    ~PaymentService() override;

    // A poll runs; listeners are notified whenever it changes.
    bool isPolling() const { return m_isPolling; }
    // A status request is under way (at most one at any time).
    bool isChecking() const { return m_isChecking; }
    // A creation is under way; listeners are notified whenever it changes.
    bool isCreating() const { return m_isCreating; }
    // The poll's timer; null while idle.
    const QTimer *pollTimer() const { return m_pollTimer; }

    // Fails with AppException "Invalid SBP payment response" for an answer without both
    // texts, with AppException "Payment creation already in progress" while an earlier
    // creation has not answered, and with the call's own failure.
    QCoro::Task<PlategaPayment> createSbpPayment();
    // Ends any earlier poll and polls this transaction until it is paid or the poll is
    // stopped; `onResult(true)` once the payment is confirmed (never false).
    void startAutoCheck(QString transactionId, OnResult onResult);
    // One status request: whether the transaction has been paid.
    QCoro::Task<bool> checkPlategaPayment(QString transactionId);
    void stopAutoCheck();
    void dispose();

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<> statusStep(QString transactionId, OnResult onResult, quint64 poll);
    void cancelTimer();

    AppDio::CallFunction m_functionCaller;
    std::chrono::milliseconds m_pollPeriod;
    QTimer *m_pollTimer = nullptr;
    bool m_isPolling = false;
    bool m_isChecking = false;
    bool m_isCreating = false;
    // Counts polls, so that a late answer of an earlier poll leaves a newer one alone.
    quint64 m_poll = 0;
};

} // namespace kivo

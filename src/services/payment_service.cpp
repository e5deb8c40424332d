/*
 * Creates an SBP payment through a remote function caller and polls another function until it
 * reports the transaction paid. createSbpPayment() allows one creation at a time through
 * m_isCreating. startAutoCheck() runs statusStep() once at once and then on each tick of a timer,
 * and tags each poll with a number from m_poll so that a stale confirmation can be told apart.
 * changed() fires whenever m_isCreating or m_isPolling flips, and dispose() stops the timer and
 * cuts the listeners of changed().
 */
#include "services/payment_service.h"

#include "core/async.h"
#include "core/failures.h"

#include <QJsonObject>

namespace kivo {

PaymentService::PaymentService(AppDio::CallFunction functionCaller, QObject *parent,
                               std::chrono::milliseconds pollPeriod)
    : QObject(parent), m_functionCaller(std::move(functionCaller)), m_pollPeriod(pollPeriod)
{
}

PaymentService::~PaymentService() = default;

QCoro::Task<PlategaPayment> PaymentService::createSbpPayment()
{
    // A second tap while the first payment is being created would start a second payment.
    if (m_isCreating)
        throw AppException(QStringLiteral("Payment creation already in progress"));
    m_isCreating = true;
    Q_EMIT changed();
    // The failure is held so that m_isCreating resets and changed() fires on both outcomes before
    // it is rethrown.
    std::exception_ptr failure;
    QJsonObject result;
    try {
        const QString name = QStringLiteral("createPlategaPayment");
        result = co_await owned(this, m_functionCaller(name, QJsonObject()));
    } catch (...) {
        failure = std::current_exception();
    }
    m_isCreating = false;
    Q_EMIT changed();
    if (failure)
        std::rethrow_exception(failure);
    const QJsonValue id = result.value(QStringLiteral("transactionId"));
    const QJsonValue url = result.value(QStringLiteral("url"));
    // Both fields must be non-empty strings; otherwise the call throws, with m_isCreating already
    // reset.
    if (!id.isString() || !url.isString() || id.toString().isEmpty() || url.toString().isEmpty())
        throw AppException(QStringLiteral("Invalid SBP payment response"));
    co_return PlategaPayment{id.toString(), url.toString()};
}

void PaymentService::startAutoCheck(QString transactionId, OnResult onResult)
{
    // An earlier poll's timer is stopped first, so only one timer runs; m_poll then takes this
    // poll's number.
    stopAutoCheck();
    m_isPolling = true;
    const quint64 poll = ++m_poll;
    Q_EMIT changed();
    m_pollTimer = new QTimer(this);
    m_pollTimer->setInterval(m_pollPeriod);
    connect(m_pollTimer, &QTimer::timeout, this, [this, transactionId, onResult, poll] {
        spawn(this, [&] { return statusStep(transactionId, onResult, poll); }, QStringLiteral("PaymentService: status"));
    });
    m_pollTimer->start();
    // The first check runs at once instead of after one period.
    spawn(this, [&] { return statusStep(transactionId, onResult, poll); }, QStringLiteral("PaymentService: status"));
}

QCoro::Task<> PaymentService::statusStep(QString transactionId, OnResult onResult, quint64 poll)
{
    // A tick that arrives while a check is still awaiting does nothing, so checks never overlap;
    // after stopAutoCheck() pending ticks also do nothing.
    if (m_isChecking || !m_isPolling)
        co_return;
    m_isChecking = true;
    try {
        const bool paid = co_await checkPlategaPayment(transactionId);
        if (paid) {
            // A confirmation of an earlier poll must not end the one running now.
            if (m_poll == poll)
                stopAutoCheck();
            // onResult hears only of a paid transaction, even from a stale poll; errors and unpaid
            // answers stay silent until a later tick.
            if (onResult)
                onResult(true);
        }
    } catch (const std::exception &) {
        // The next tick asks again.
    }
    m_isChecking = false;
}

QCoro::Task<bool> PaymentService::checkPlategaPayment(QString transactionId)
{
    const QString name = QStringLiteral("checkPlategaPayment");
    const QJsonObject data{{QStringLiteral("transactionId"), transactionId}};
    const QJsonObject result = co_await owned(this, m_functionCaller(name, data));
    const QJsonValue success = result.value(QStringLiteral("success"));
    // Anything but a boolean true, including a missing field, reads as not paid.
    co_return success.isBool() && success.toBool();
}

void PaymentService::cancelTimer()
{
    if (!m_pollTimer)
        return;
    m_pollTimer->stop();
    // It may be the timer whose tick is running right now.
    m_pollTimer->deleteLater();
    m_pollTimer = nullptr;
}

void PaymentService::stopAutoCheck()
{
    cancelTimer();
    if (m_isPolling) {
        m_isPolling = false;
        Q_EMIT changed();
    }
}

void PaymentService::dispose()
{
    cancelTimer();
    // Unlike stopAutoCheck(), no changed() is emitted here, and every connection of that signal is
    // cut.
    disconnect(this, &PaymentService::changed, nullptr, nullptr);
}

} // namespace kivo

#pragma once

#include "core/failures.h"
#include "core/log.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <coroutine>

namespace kivo {

namespace detail {
inline QCoro::Task<> guarded(QCoro::Task<> task, QString what)
{
    try {
        co_await std::move(task);
    } catch (const std::exception &e) {
        Log::line(what + QStringLiteral(": ") + errorText(e));
    } catch (...) {
        Log::line(what + QStringLiteral(": unknown failure"));
    }
}
} // namespace detail

// Starts `make()` without waiting for it, for calls whose result nobody needs. The task
// is only started while `owner` lives, and any failure that escapes it is logged instead
// of being lost. Coroutines started here should be member functions of `owner` (or take
// what they need by value), never capturing lambdas.
template <typename Make>
void spawn(QObject *owner, Make &&make, QString what = QStringLiteral("Background task failed"))
{
    if (owner == nullptr)
        return;
    // Eager: runs up to its first suspension now; the detached frame frees itself when done.
    auto task = detail::guarded(make(), std::move(what));
    (void)task;
}

// Waits of a coroutine belong to an object, its owner: when the owner is destroyed while
// the coroutine waits, the coroutine is dropped (never resumed) rather than resumed into
// what is gone. The HTTP client holds its requests to this rule (see HttpClient); this is
// the same for a pause:  co_await sleepFor(this, 1s);
class OwnedDelay {
public:
    OwnedDelay(QObject *owner, std::chrono::milliseconds delay) : m_owner(owner), m_delay(delay) {}

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) const
    {
        // The owner as the timer's context: a destroyed owner takes the pending timer along.
        if (m_owner)
            QTimer::singleShot(m_delay, m_owner.data(), [h] { h.resume(); });
    }
    void await_resume() const noexcept {}

private:
    QPointer<QObject> m_owner;
    std::chrono::milliseconds m_delay;
};

inline OwnedDelay sleepFor(QObject *owner, std::chrono::milliseconds delay)
{
    return OwnedDelay(owner, delay);
}

} // namespace kivo

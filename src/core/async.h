#pragma once

#include "core/failures.h"
#include "core/log.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <coroutine>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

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

namespace detail {
template <typename T>
struct OwnedWaitState {
    QPointer<QObject> owner;
    std::coroutine_handle<> waiter;
    bool suspended = false;
    bool done = false;
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
    std::exception_ptr error;
};

// Runs the awaited work on a frame of its own; the waiting coroutine is resumed from here
// only while its owner lives.
template <typename T>
QCoro::Task<> runOwned(std::shared_ptr<OwnedWaitState<T>> state, QCoro::Task<T> work)
{
    try {
        if constexpr (std::is_void_v<T>)
            co_await std::move(work);
        else
            state->value.emplace(co_await std::move(work));
    } catch (...) {
        state->error = std::current_exception();
    }
    state->done = true;
    if (state->suspended && state->owner)
        state->waiter.resume();
}
} // namespace detail

// The same rule for any other wait: a coroutine of `owner` waiting on work that may end
// after `owner` is gone (another object's coroutine, a process, a socket, a keyring job)
// awaits it through here, and is dropped instead of resumed when `owner` went first:
//   const bool started = co_await owned(this, qCoro(process).waitForStarted(10000));
// The work itself runs on; where it belongs to another object, that object's own waits
// are owned by it in turn.
template <typename T>
class OwnedWait {
public:
    OwnedWait(QObject *owner, QCoro::Task<T> work) : m_state(std::make_shared<detail::OwnedWaitState<T>>()), m_work(std::move(work))
    {
        m_state->owner = owner;
    }

    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> h)
    {
        m_state->waiter = h;
        (void)detail::runOwned<T>(m_state, std::move(m_work));
        // Work that ended at once continues the waiting coroutine right here.
        m_state->suspended = !m_state->done;
        return m_state->suspended;
    }
    T await_resume()
    {
        if (m_state->error)
            std::rethrow_exception(m_state->error);
        if constexpr (!std::is_void_v<T>)
            return std::move(*m_state->value);
    }

private:
    std::shared_ptr<detail::OwnedWaitState<T>> m_state;
    QCoro::Task<T> m_work;
};

template <typename T>
OwnedWait<T> owned(QObject *owner, QCoro::Task<T> work)
{
    return OwnedWait<T>(owner, std::move(work));
}

namespace detail {
struct NowState {
    bool done = false;
    QString failure;
};

inline QCoro::Task<> runNow(std::shared_ptr<NowState> state, QCoro::Task<> work)
{
    try {
        co_await std::move(work);
    } catch (const std::exception &e) {
        state->failure = errorText(e);
    } catch (...) {
        state->failure = QStringLiteral("unknown failure");
    }
    state->done = true;
}
} // namespace detail

// Runs work that never waits (every step of it answered at once, as a blocking command
// runner answers) to its end here, where no event loop may run: the program's last
// moments. The failure's text, empty when it succeeded. Work that does wait is left to go
// on by itself and reported as not finished.
inline QString finishNow(QCoro::Task<> work)
{
    auto state = std::make_shared<detail::NowState>();
    // Eager: the whole work runs inside this call unless something in it waits.
    auto run = detail::runNow(state, std::move(work));
    (void)run;
    if (!state->done)
        return QStringLiteral("it waits for the event loop");
    return state->failure;
}

// Lets one run at a time through, in call order:
//   co_await m_gate.acquire();  ...  m_gate.release(this);
// A run that ends hands the gate straight to the next waiting one, which starts from the
// event loop (within `context`), not inside the run that is ending.
class SerialGate {
public:
    struct Wait {
        SerialGate *gate;
        bool await_ready() const noexcept
        {
            if (gate->m_busy)
                return false;
            gate->m_busy = true;
            return true;
        }
        void await_suspend(std::coroutine_handle<> h) { gate->m_waiters.push_back(h); }
        void await_resume() const noexcept {}
    };
    Wait acquire() { return Wait{this}; }
    void release(QObject *context)
    {
        if (m_waiters.empty()) {
            m_busy = false;
            return;
        }
        const std::coroutine_handle<> next = m_waiters.front();
        m_waiters.pop_front();
        QTimer::singleShot(0, context, [next] { next.resume(); });
    }

private:
    bool m_busy = false;
    std::deque<std::coroutine_handle<>> m_waiters;
};

} // namespace kivo

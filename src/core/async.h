#pragma once

#include "core/failures.h"
#include "core/log.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>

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

} // namespace kivo

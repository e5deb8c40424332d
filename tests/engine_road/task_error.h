#pragma once

#include "core/failures.h"

#include <QCoro/QCoroTask>

namespace kivo::testpeers {

// QCoro::waitFor never returns when the task throws; this runs `task` to its end and
// gives the failure's text, or an empty text when it succeeded.
inline QCoro::Task<QString> failureText(QCoro::Task<> task)
{
    try {
        co_await std::move(task);
    } catch (const std::exception &e) {
        co_return errorText(e);
    }
    co_return QString();
}

inline QString taskError(QCoro::Task<> task)
{
    return QCoro::waitFor(failureText(std::move(task)));
}

} // namespace kivo::testpeers

// Runs a task that must succeed; a failure fails the test with its text.
#define KIVO_RUN(task) QCOMPARE(kivo::testpeers::taskError(task), QString())

#pragma once

#include <QString>

#include <exception>

namespace kivo {

// How the account's failures read: whether one is a failure to reach the service, and the
// sign-in screen's message for it.
namespace AccountErrors {
bool isNetworkError(const std::exception &error);
// Russian or English.
QString translate(const std::exception &error, bool russian);
// The same for a caught failure of any type.
QString textOf(const std::exception_ptr &failure);
bool isNetworkFailure(const std::exception_ptr &failure);
} // namespace AccountErrors

} // namespace kivo

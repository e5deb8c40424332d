#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

namespace kivo {

// Hands out the signed-in user's ID token for calls to the backend; the account
// service implements it.
class IdTokenProvider {
public:
    virtual ~IdTokenProvider() = default;
    // The token, or nothing when nobody is signed in.
    virtual QCoro::Task<std::optional<QString>> getSafeIdTokenForService(bool forceRefresh = false) = 0;
};

} // namespace kivo

#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include "core/failures.h"

namespace kivo {

// The key of a protected blob cannot be had now (the keyring is absent or does not
// answer), but may be later: the blob is not known to be unreadable.
class KeyUnavailable : public AppException {
public:
    using AppException::AppException;
};

// Turns the settings file's plain bytes into a protected blob and back. Linux uses
// AES-256-GCM under a key kept in the Secret Service; Windows uses the user's DPAPI key.
class BlobProtector {
public:
    virtual ~BlobProtector() = default;
    virtual QCoro::Task<QByteArray> protect(QByteArray plain) = 0;
    // Throws AppException when the blob was not made with this user's key or was changed,
    // KeyUnavailable when the key cannot be had now.
    virtual QCoro::Task<QByteArray> unprotect(QByteArray blob) = 0;
};

} // namespace kivo

#pragma once

#include <QByteArray>

#include <optional>

namespace kivo::aesgcm {

constexpr int kKeySize = 32;
constexpr int kNonceSize = 12;
constexpr int kTagSize = 16;

// Cryptographically random bytes.
QByteArray randomBytes(int count);

// nonce || ciphertext || tag, with a fresh random nonce.
QByteArray seal(const QByteArray &key, const QByteArray &plain);
// The plain bytes, or nothing when the key is wrong or the blob was changed.
std::optional<QByteArray> open(const QByteArray &key, const QByteArray &sealed);

} // namespace kivo::aesgcm

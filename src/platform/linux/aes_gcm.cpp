/*
 * Seals and opens byte blobs with AES-256-GCM through OpenSSL's EVP interface. seal takes a fresh
 * nonce from randomBytes and returns nonce, ciphertext and tag end to end; open splits a blob the
 * same way and yields nothing on any failure. Each call makes its own cipher context, which Ctx
 * frees on every path, throw or return.
 */
#include "platform/linux/aes_gcm.h"

#include "core/failures.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace kivo::aesgcm {
namespace {
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Shows a byte array's storage as the unsigned bytes that OpenSSL's calls take.
const unsigned char *u(const QByteArray &b) { return reinterpret_cast<const unsigned char *>(b.constData()); }
unsigned char *u(QByteArray &b) { return reinterpret_cast<unsigned char *>(b.data()); }
} // namespace

QByteArray randomBytes(int count)
{
    QByteArray out(count, '\0');
    if (RAND_bytes(u(out), count) != 1)
        throw AppException(QStringLiteral("no secure random numbers available"));
    return out;
}

QByteArray seal(const QByteArray &key, const QByteArray &plain)
{
    if (key.size() != kKeySize)
        throw AppException(QStringLiteral("wrong key size"));
    const QByteArray nonce = randomBytes(kNonceSize);
    Ctx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    // GCM adds no padding, so the ciphertext is exactly as long as the plain bytes and Final
    // writes nothing more.
    QByteArray cipher(plain.size(), '\0');
    QByteArray tag(kTagSize, '\0');
    int len = 0;
    int total = 0;
    bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, u(key), u(nonce)) == 1
              && EVP_EncryptUpdate(ctx.get(), u(cipher), &len, u(plain), int(plain.size())) == 1;
    total = len;
    ok = ok && EVP_EncryptFinal_ex(ctx.get(), u(cipher) + total, &len) == 1
         && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, u(tag)) == 1;
    if (!ok)
        throw AppException(QStringLiteral("encryption failed"));
    // For example, 100 plain bytes give 12 + 100 + 16 = 128 bytes.
    return nonce + cipher + tag;
}

std::optional<QByteArray> open(const QByteArray &key, const QByteArray &sealed)
{
    // Anything shorter than nonce plus tag (28 bytes) cannot be a sealed blob; an empty plaintext
    // seals to exactly 28.
    if (key.size() != kKeySize || sealed.size() < kNonceSize + kTagSize)
        return std::nullopt;
    const QByteArray nonce = sealed.left(kNonceSize);
    const QByteArray cipher = sealed.mid(kNonceSize, sealed.size() - kNonceSize - kTagSize);
    QByteArray tag = sealed.right(kTagSize);
    Ctx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    QByteArray plain(cipher.size(), '\0');
    int len = 0;
    bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, u(key), u(nonce)) == 1
              && EVP_DecryptUpdate(ctx.get(), u(plain), &len, u(cipher), int(cipher.size())) == 1
              && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, u(tag)) == 1;
    int fin = 0;
    ok = ok && EVP_DecryptFinal_ex(ctx.get(), u(plain) + len, &fin) == 1;
    if (!ok)
        return std::nullopt;
    return plain;
}

} // namespace kivo::aesgcm

/*
 * Encrypts and decrypts byte strings with the current user's DPAPI key. protect and unprotect
 * share one helper, which passes the same fixed entropy and forbids any prompt. The helper copies
 * the system's output into the caller's vector, then wipes and frees the system buffer. An empty
 * blob is refused before DPAPI is called.
 */
#include "platform/windows/native/dpapi.h"

#include <windows.h>
#include <dpapi.h>

namespace kivo::dpapi {
namespace {

// Tells the blobs of this app apart from other DPAPI data of the same user.
const wchar_t kDescription[] = L"Kivo VPN settings";
// Passed as extra entropy to both calls: a blob is only unprotected with the same bytes, so
// changing them makes every stored blob unreadable.
unsigned char kEntropy[] = {'k', 'i', 'v', 'o', '-', 's', 'e', 't', 't', 'i', 'n', 'g', 's'};

std::string lastError(const char *what)
{
    return std::string(what) + " failed (error " + std::to_string(GetLastError()) + ")";
}

bool run(bool encrypt, const Bytes &in, Bytes &out, std::string &error)
{
    // The API takes a non-const pointer but only reads the input.
    DATA_BLOB input{static_cast<DWORD>(in.size()), const_cast<BYTE *>(in.data())};
    DATA_BLOB entropy{sizeof(kEntropy), kEntropy};
    DATA_BLOB output{0, nullptr};
    const BOOL ok = encrypt ? CryptProtectData(&input, kDescription, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &output)
                            : CryptUnprotectData(&input, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &output);
    if (!ok) {
        error = lastError(encrypt ? "CryptProtectData" : "CryptUnprotectData");
        return false;
    }
    out.assign(output.pbData, output.pbData + output.cbData);
    // The system allocated pbData, so LocalFree releases it; zeroing it first keeps decrypted
    // plaintext out of freed memory.
    SecureZeroMemory(output.pbData, output.cbData);
    LocalFree(output.pbData);
    return true;
}

} // namespace

bool protect(const Bytes &plain, Bytes &blob, std::string &error)
{
    return run(true, plain, blob, error);
}

bool unprotect(const Bytes &blob, Bytes &plain, std::string &error)
{
    if (blob.empty()) {
        error = "empty blob";
        return false;
    }
    return run(false, blob, plain, error);
}

} // namespace kivo::dpapi

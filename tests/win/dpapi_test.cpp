/*
 * Round-trips byte buffers through the protect and unprotect wrappers. The checks are that the
 * protected form hides the clear text, that arbitrary bytes of any length survive, and that
 * damaged, shortened or empty blobs are refused.
 */
#include "mini_test.h"
#include "platform/windows/native/dpapi.h"

#include <algorithm>
#include <string>

using kivo::dpapi::Bytes;

static Bytes bytesOf(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

TEST_CASE("round trip keeps the bytes and hides them")
{
    const std::string text = "{\"mz_username\":\"user_secret_value\",\"app_lang\":\"ru\"}";
    Bytes blob, back;
    std::string err;
    CHECK(kivo::dpapi::protect(bytesOf(text), blob, err));
    CHECK(!blob.empty());
    // The clear text must not appear inside the protected blob.
    const std::string needle = "user_secret_value";
    // std::search returns blob.end() only when the needle appears nowhere in the blob.
    CHECK(std::search(blob.begin(), blob.end(), needle.begin(), needle.end()) == blob.end());
    CHECK(kivo::dpapi::unprotect(blob, back, err));
    CHECK(back == bytesOf(text));
}

TEST_CASE("binary payloads survive")
{
    // (The store never protects zero bytes: an empty map is still "{}".)
    for (const Bytes &payload : {Bytes{0}, Bytes{0, 1, 2, 255, 0, 128}, Bytes(70000, 0x41)}) {
        Bytes blob, back;
        std::string err;
        CHECK(kivo::dpapi::protect(payload, blob, err));
        CHECK(kivo::dpapi::unprotect(blob, back, err));
        CHECK(back == payload);
    }
}

TEST_CASE("a corrupted blob is refused")
{
    Bytes blob, back;
    std::string err;
    CHECK(kivo::dpapi::protect(bytesOf("settings"), blob, err));
    Bytes flipped = blob;
    // XOR with a nonzero mask always changes the byte, here five bytes before the end.
    flipped[flipped.size() - 5] ^= 0x5a;
    CHECK(!kivo::dpapi::unprotect(flipped, back, err));
    CHECK(!err.empty());
    // The same err is reused, so only the first refusal's message is checked as non-empty.
    Bytes truncated(blob.begin(), blob.begin() + long(blob.size() / 2));
    CHECK(!kivo::dpapi::unprotect(truncated, back, err));
    CHECK(!kivo::dpapi::unprotect(Bytes{}, back, err));
}

MINI_MAIN()

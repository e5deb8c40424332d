#pragma once
// The user's data-protection key (DPAPI). Files under native/ use no Qt: they are
// also built by the mingw cross build and tested under Wine.

#include <string>
#include <vector>

namespace kivo::dpapi {

using Bytes = std::vector<unsigned char>;

// Protects `plain` with the current user's key. False (and `error`) on failure.
bool protect(const Bytes &plain, Bytes &blob, std::string &error);
// Unprotects a blob made by protect() for the same user. False when it cannot be read.
bool unprotect(const Bytes &blob, Bytes &plain, std::string &error);

} // namespace kivo::dpapi

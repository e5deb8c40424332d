#pragma once
// A TLS server's certificate chain checked by Windows' own chain engine against a set of
// roots given by the caller, and nothing else: for servers whose CA the user configured
// but which the TLS layer could not be handed. Files under native/ use no Qt: they are
// also built by the mingw cross build and tested under Wine.

#include <string>
#include <vector>

namespace kivo::chaincheck {

using Der = std::vector<unsigned char>;

// Builds the chain of `chain[0]` (the server's certificate; the others are what the server
// sent with it) with a chain engine whose only roots are `roots`, for server
// authentication, and checks it with the SSL policy for `serverName` (a DNS name or an IP
// address). True when the chain ends in one of `roots` and the policy passes; otherwise
// false with `why` set. No roots or no certificate is always false.
bool trustedByRoots(const std::vector<Der> &chain, const std::vector<Der> &roots, const std::wstring &serverName,
                    std::string &why);

} // namespace kivo::chaincheck

/*
 * Checks a server's certificate chain with CryptoAPI against only the given root CAs.
 * trustedByRoots() loads the roots into one memory store and the sent chain into another. It then
 * builds a chain engine whose exclusive root store is the first, builds the leaf's chain for
 * server authentication, and applies the SSL policy for the server name, with a fallback for IP
 * addresses. Each handle sits in a unique_ptr with its own freer, so every early return releases
 * what was made.
 */
#include "platform/windows/native/chain_check.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <wincrypt.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>

namespace kivo::chaincheck {
namespace {

// Deleters that let unique_ptr release each CryptoAPI handle with its matching free call.
struct StoreCloser {
    void operator()(void *s) const { CertCloseStore(static_cast<HCERTSTORE>(s), 0); }
};
struct ContextFreer {
    void operator()(const CERT_CONTEXT *c) const { CertFreeCertificateContext(c); }
};
struct ChainFreer {
    void operator()(const CERT_CHAIN_CONTEXT *c) const { CertFreeCertificateChain(c); }
};
struct EngineFreer {
    void operator()(void *e) const { CertFreeCertificateChainEngine(static_cast<HCERTCHAINENGINE>(e)); }
};
using Store = std::unique_ptr<void, StoreCloser>;
using Context = std::unique_ptr<const CERT_CONTEXT, ContextFreer>;
using Chain = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFreer>;
using Engine = std::unique_ptr<void, EngineFreer>;

// Formats a code as hex, e.g. 5 as "0x5"; 16 characters hold any 32-bit value.
std::string hex(DWORD value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(value));
    return text;
}

// Callers build the reason right after the failing call, before another API call can change
// GetLastError().
std::string lastError(const char *what)
{
    return std::string(what) + " failed (error " + hex(GetLastError()) + ")";
}

Store memoryStore()
{
    return Store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
}

// With `added` set, the new context in the store is handed to the caller to own.
// CERT_STORE_ADD_ALWAYS adds a duplicate instead of failing on it.
bool add(HCERTSTORE store, const Der &der, Context *added, std::string &why)
{
    PCCERT_CONTEXT context = nullptr;
    if (der.empty() ||
        !CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                          CERT_STORE_ADD_ALWAYS, added ? &context : nullptr)) {
        why = lastError("CertAddEncodedCertificateToStore");
        return false;
    }
    if (added)
        added->reset(context);
    return true;
}

// Whether `serverName` is an IP address that the certificate's alternative names hold.
// Wine's SSL policy compares DNS names only, so an address is looked up here, in the
// names as crypt32 decodes them.
bool addressInAltNames(PCCERT_CONTEXT cert, const std::wstring &serverName)
{
    // Holds either form: 4 bytes for IPv4, 16 for IPv6. A name that parses as neither is not an
    // address.
    unsigned char address[16];
    DWORD length = 0;
    if (InetPtonW(AF_INET, serverName.c_str(), address) == 1)
        length = 4;
    else if (InetPtonW(AF_INET6, serverName.c_str(), address) == 1)
        length = 16;
    else
        return false;
    const PCERT_EXTENSION ext =
        CertFindExtension(szOID_SUBJECT_ALT_NAME2, cert->pCertInfo->cExtension, cert->pCertInfo->rgExtension);
    CERT_ALT_NAME_INFO *names = nullptr;
    DWORD size = 0;
    if (!ext || !CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext->Value.pbData, ext->Value.cbData,
                                     CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &size))
        return false;
    bool found = false;
    for (DWORD i = 0; i < names->cAltEntry && !found; ++i) {
        const CERT_ALT_NAME_ENTRY &entry = names->rgAltEntry[i];
        found = entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && entry.IPAddress.cbData == length &&
                std::memcmp(entry.IPAddress.pbData, address, length) == 0;
    }
    // CRYPT_DECODE_ALLOC_FLAG makes the decoder allocate `names` with LocalAlloc, so LocalFree
    // releases it.
    LocalFree(names);
    return found;
}

} // namespace

bool trustedByRoots(const std::vector<Der> &chain, const std::vector<Der> &roots, const std::wstring &serverName,
                    std::string &why)
{
    if (chain.empty()) {
        why = "no server certificate";
        return false;
    }
    if (roots.empty()) {
        why = "no CA configured";
        return false;
    }
    const Store rootStore = memoryStore();
    const Store sent = memoryStore();
    if (!rootStore || !sent) {
        why = lastError("CertOpenStore");
        return false;
    }
    for (const Der &root : roots) {
        if (!add(rootStore.get(), root, nullptr, why))
            return false;
    }
    // Only the leaf's context is kept: it starts the chain, while the other sent certificates are
    // intermediates the engine may use.
    Context leaf;
    if (!add(sent.get(), chain.front(), &leaf, why))
        return false;
    for (size_t i = 1; i < chain.size(); ++i) {
        if (!add(sent.get(), chain[i], nullptr, why))
            return false;
    }

    // The exclusive root store replaces the system's roots: only the configured CAs anchor.
    CERT_CHAIN_ENGINE_CONFIG config{};
    // The structure's Windows 7 form, which ends with the exclusive stores: Wine takes no
    // later form, and Windows takes every earlier one.
    config.cbSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, hExclusiveTrustedPeople) + sizeof(HCERTSTORE);
    config.hExclusiveRoot = rootStore.get();
    HCERTCHAINENGINE rawEngine = nullptr;
    if (!CertCreateCertificateChainEngine(&config, &rawEngine)) {
        why = lastError("CertCreateCertificateChainEngine");
        return false;
    }
    const Engine engine(rawEngine);

    // Requests a chain valid for server authentication.
    LPSTR serverAuth = const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH);
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = &serverAuth;
    PCCERT_CHAIN_CONTEXT rawChain = nullptr;
    if (!CertGetCertificateChain(static_cast<HCERTCHAINENGINE>(engine.get()), leaf.get(), nullptr, sent.get(), &para, 0,
                                 nullptr, &rawChain)) {
        why = lastError("CertGetCertificateChain");
        return false;
    }
    const Chain built(rawChain);
    // Any trust error bit, such as an untrusted root or an expired certificate, refuses the chain.
    if (built->TrustStatus.dwErrorStatus != CERT_TRUST_NO_ERROR) {
        why = "chain trust status " + hex(built->TrustStatus.dwErrorStatus);
        return false;
    }

    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.pwszServerName = const_cast<wchar_t *>(serverName.c_str());
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    // The call's result says only whether the policy could be evaluated; the verdict is in
    // status.dwError.
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, built.get(), &policy, &status)) {
        why = lastError("CertVerifyCertificateChainPolicy");
        return false;
    }
    if (status.dwError == static_cast<DWORD>(CERT_E_CN_NO_MATCH) && addressInAltNames(leaf.get(), serverName))
        return true;
    if (status.dwError != 0) {
        why = "SSL policy error " + hex(status.dwError);
        return false;
    }
    return true;
}

} // namespace kivo::chaincheck

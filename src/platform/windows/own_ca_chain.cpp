/*
 * Implements OwnCaCheck on Windows by passing the chain and the roots as DER bytes, with the host
 * as a wide string, to chaincheck::trustedByRoots. hasChainEngine is always true here.
 */
#include "platform/own_ca_check.h"

#include "platform/windows/native/chain_check.h"

#include <string>
#include <vector>

namespace kivo {
namespace {

std::vector<chaincheck::Der> derOf(const QList<QSslCertificate> &certs)
{
    std::vector<chaincheck::Der> out;
    for (const QSslCertificate &c : certs) {
        const QByteArray der = c.toDer();
        out.emplace_back(der.cbegin(), der.cend());
    }
    return out;
}

} // namespace

bool OwnCaCheck::hasChainEngine()
{
    return true;
}

bool OwnCaCheck::chainTrusted(const QList<QSslCertificate> &chain, const QList<QSslCertificate> &roots,
                              const QString &host, QString *why)
{
    std::string reason;
    // The reason is copied only when the caller supplied `why`.
    if (chaincheck::trustedByRoots(derOf(chain), derOf(roots), host.toStdWString(), reason))
        return true;
    if (why)
        *why = QString::fromStdString(reason);
    return false;
}

} // namespace kivo

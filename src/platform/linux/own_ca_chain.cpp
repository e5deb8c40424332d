#include "platform/own_ca_check.h"

namespace kivo {

// OpenSSL takes the configured CAs itself; its refusal is final.
bool OwnCaCheck::hasChainEngine()
{
    return false;
}

bool OwnCaCheck::chainTrusted(const QList<QSslCertificate> &, const QList<QSslCertificate> &, const QString &,
                              QString *why)
{
    if (why)
        *why = QStringLiteral("no chain engine on this system");
    return false;
}

} // namespace kivo

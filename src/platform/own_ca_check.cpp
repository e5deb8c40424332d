/*
 * Puts the second look into a network manager. install() connects to its sslErrors signal. The
 * handler ignores a handshake's errors only when onlyUntrustedIssuer() accepts every one of them
 * and chainTrusted() anchors the peer's chain in the configured CAs for the host.
 */
#include "platform/own_ca_check.h"

#include "core/log.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslConfiguration>

namespace kivo {

bool OwnCaCheck::onlyUntrustedIssuer(const QList<QSslError> &errors)
{
    // An empty list yields false, so a handshake reported without errors never leads to ignoring
    // anything.
    if (errors.isEmpty())
        return false;
    for (const QSslError &e : errors) {
        switch (e.error()) {
        case QSslError::UnableToGetIssuerCertificate:
        case QSslError::UnableToGetLocalIssuerCertificate:
        case QSslError::CertificateUntrusted:
        case QSslError::SelfSignedCertificate:
        case QSslError::SelfSignedCertificateInChain:
            break;
        default:
            return false;
        }
    }
    return true;
}

void OwnCaCheck::install(QNetworkAccessManager *nam, const QList<QSslCertificate> &ownCas, const QString &host)
{
    if (ownCas.isEmpty() || !hasChainEngine())
        return;
    QObject::connect(nam, &QNetworkAccessManager::sslErrors, nam,
                     [ownCas, host](QNetworkReply *reply, const QList<QSslError> &errors) {
                         if (!onlyUntrustedIssuer(errors))
                             return;
                         QList<QSslCertificate> chain = reply->sslConfiguration().peerCertificateChain();
                         // When the reply holds no peer chain, the certificate named by the first
                         // error is checked as a one-certificate chain.
                         if (chain.isEmpty() && !errors.first().certificate().isNull())
                             chain << errors.first().certificate();
                         QString why;
                         if (chainTrusted(chain, ownCas, host, &why)) {
                             reply->ignoreSslErrors(errors);
                             return;
                         }
                         // The errors are not ignored, so the handshake fails with its original
                         // errors.
                         Log::line(QStringLiteral("OwnCaCheck: the certificate of %1 does not chain to the configured CA (%2)")
                                       .arg(host, why));
                     });
}

} // namespace kivo

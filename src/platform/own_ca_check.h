#pragma once

#include <QList>
#include <QSslCertificate>
#include <QSslError>
#include <QString>

class QNetworkAccessManager;

namespace kivo {

// A second look at a server whose CA the user configured, for TLS backends that cannot be
// handed that CA: Qt's Schannel backend imports extra CAs as a PKCS#12 store without a
// key, which Wine (and so the Windows program's tests) cannot import; the handshake then
// fails with "issuer not trusted" although the configured CA issued the certificate.
//
// Where the TLS errors of a handshake say no more than that the issuer is not trusted, the
// server's chain is built once more by the system's own chain engine with the configured
// CAs as its only roots, and checked with its SSL policy for the server's name; only when
// that passes are those errors ignored. Any other error refuses the server, as does a
// chain the configured CAs do not anchor. Where the TLS backend takes the CAs itself
// (OpenSSL on Linux) there is no second look: its verdict stands.
class OwnCaCheck {
public:
    // Watches every handshake of `nam` for `host` (the address's host: a name or an IP
    // address). With no CA configured, or without a chain engine, nothing is ignored.
    static void install(QNetworkAccessManager *nam, const QList<QSslCertificate> &ownCas, const QString &host);

    // Whether every error is one of those that mean only "the issuer is not trusted".
    static bool onlyUntrustedIssuer(const QList<QSslError> &errors);

    // Whether this system gives the second look (one answer per OS).
    static bool hasChainEngine();
    // The system's chain engine's verdict: `chain` (the server's certificate first)
    // anchors in one of `roots` and passes the SSL policy for `host`. False with `why` set
    // otherwise, and always false without a chain engine.
    static bool chainTrusted(const QList<QSslCertificate> &chain, const QList<QSslCertificate> &roots,
                             const QString &host, QString *why);
};

} // namespace kivo

/*
 * Builds and caches one HTTP client per panel host. Each client bypasses proxies and verifies
 * peers against the system CAs plus the configured CA files, with an optional key pin checked on
 * each encrypted connection. forUrl is the only entry point: the first call for a host reads the
 * CA files and trust entries and creates the client. Later calls return the cached client, so CA
 * files are read only once per host.
 */
#include "services/panel_clients.h"

#include "platform/own_ca_check.h"
#include "services/panel_log.h"

#include <QCryptographicHash>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>

#include <utility>

namespace kivo {

namespace {

using panel::log;

// An empty name means no file is configured. An unreadable file, or one without certificates, is
// logged and adds nothing, leaving only the other CAs.
QList<QSslCertificate> certificatesFrom(const QString &file)
{
    if (file.isEmpty())
        return {};
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) {
        log(QStringLiteral("Cannot read the panel CA file ") + file);
        return {};
    }
    const QList<QSslCertificate> certs = QSslCertificate::fromData(f.readAll(), QSsl::Pem);
    if (certs.isEmpty())
        log(QStringLiteral("No certificate in the panel CA file ") + file);
    return certs;
}

// Gives the Base64 of the SHA-256 of the DER-encoded public key, which is the form a configured
// pin is compared with.
QString spkiSha256(const QSslCertificate &cert)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(cert.publicKey().toDer(), QCryptographicHash::Sha256).toBase64());
}

} // namespace

PanelClients::PanelClients(const AppConfig &config, QObject *owner)
    : m_caFile(config.panelCaFile), m_trust(config.panelTrust), m_owner(owner)
{
}

PanelClients::~PanelClients() = default;

HttpClient &PanelClients::forUrl(const QUrl &url)
{
    // Hosts are lower-cased, so URLs that differ only in host case share one client and one set of
    // pins.
    const QString host = url.host().toLower();
    auto it = m_clients.find(host);
    if (it != m_clients.end())
        return *it->second;

    QString pin;
    QList<QSslCertificate> ownCas = certificatesFrom(m_caFile);
    // Every matching trust entry adds its CAs. When several entries carry a pin, the last one
    // wins.
    for (const PanelTrust &t : m_trust) {
        if (t.host.compare(host, Qt::CaseInsensitive) != 0)
            continue;
        ownCas += certificatesFrom(t.caFile);
        if (!t.pinSha256.isEmpty())
            pin = t.pinSha256;
    }
    HttpClientSettings settings = HttpClients::panel();
    settings.proxy = QNetworkProxy(QNetworkProxy::NoProxy);
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    ssl.setCaCertificates(QSslConfiguration::systemCaCertificates() + ownCas);
    ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);
    settings.ssl = ssl;
    auto client = makeHttpClient(settings, m_owner);
    auto *nam = client->findChild<QNetworkAccessManager *>();
    Q_ASSERT(nam);
    // For TLS backends that cannot take the configured CAs (Schannel under Wine).
    OwnCaCheck::install(nam, ownCas, host);

    if (!pin.isEmpty()) {
        // Checked right after the handshake, before the request (and its admin token)
        // is written; a connection that fails the check is dropped.
        QObject::connect(nam, &QNetworkAccessManager::encrypted, client.get(), [pin, host](QNetworkReply *reply) {
            for (const QSslCertificate &c : reply->sslConfiguration().peerCertificateChain()) {
                if (spkiSha256(c) == pin)
                    return;
            }
            log(QStringLiteral("Certificate pin mismatch for ") + host);
            reply->abort();
        });
    }
    HttpClient &ref = *client;
    m_clients.emplace(host, std::move(client));
    return ref;
}

} // namespace kivo

#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QVector>

namespace kivo {

// Trust settings for one proxy panel whose certificate is not signed by a public CA.
struct PanelTrust {
    QString host;      // the panel's host name, as in its address
    QString caFile;    // PEM file with the CA (or the certificate) to trust for that panel
    QString pinSha256; // base64 SHA-256 of the certificate's public key; empty = no pin
};

// The settings of the build and of the operator. Read once at start from a JSON file
// (path from KIVO_CONFIG, else "config.json" in the app's config folder); every key can
// be overridden by an environment variable "KIVO_" + the key in upper case.
struct AppConfig {
    QString apiKey;             // "api_key": the backend project's web API key
    QString projectId;          // "project_id"
    QString accountsOrigin = QStringLiteral("https://identitytoolkit.googleapis.com");  // "accounts_origin"
    QString secureTokenOrigin = QStringLiteral("https://securetoken.googleapis.com");   // "secure_token_origin"
    QString firestoreOrigin = QStringLiteral("https://firestore.googleapis.com");       // "firestore_origin"
    QString functionsUrl;       // "functions_url": base address of the callable functions
    QString fallbackServer;     // "fallback_server": address of one of the service's VPN servers
    QString realityServerName = QStringLiteral("www.microsoft.com"); // "reality_server_name"
    QString resolverCloudflare = QStringLiteral("1.1.1.1");          // "resolver_cloudflare"
    QString resolverGoogle = QStringLiteral("8.8.8.8");              // "resolver_google"
    QString resolverQuad9 = QStringLiteral("9.9.9.9");               // "resolver_quad9"
    QString captivePortalHost = QStringLiteral("cp.cloudflare.com"); // "captive_portal_host"
    QString engineDir;          // "engine_dir": folder of the proxy engines; empty = the default
    QString dataDir;            // "data_dir": folder of the settings store; empty = the default
    QString panelCaFile;        // "panel_ca_file": extra CA trusted for every panel
    QString paymentPrivacyUrl;  // "payment_privacy_url": the operator's payment privacy page
    QString paymentTermsUrl;    // "payment_terms_url": the operator's payment terms page
    QVector<PanelTrust> panelTrust; // "panel_tls": [{"host", "ca_file", "pin_sha256"}]

    QString sourcePath;         // where the file was looked for
    bool fileLoaded = false;

    // The cloud-function base: the setting, else the project's default region.
    QString functionsBase() const;
    // The folder that holds the settings store and other per-user files.
    QString resolvedDataDir() const;

    static QString defaultPath();
    static AppConfig load(const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment());
    static AppConfig loadFrom(const QString &path, const QProcessEnvironment &env);
};

} // namespace kivo

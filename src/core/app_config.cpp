/*
 * Builds an AppConfig from a JSON file and the process environment. One table of member pointers
 * drives both passes: string keys are read from the file, then a KIVO_ variable per key overrides
 * them, while panel trust entries come only from the file. Any file problem is logged and the
 * defaults are kept, so nothing throws, and the three service origins lose their trailing slashes
 * at the end.
 */
#include "core/app_config.h"

#include "core/log.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>

namespace kivo {
namespace {

struct Field {
    const char *key;
    QString AppConfig::*member;
};

// One row per string setting; both the file read and the environment pass walk it, so a new
// setting needs only a row here.
const Field kFields[] = {
    {"api_key", &AppConfig::apiKey},
    {"project_id", &AppConfig::projectId},
    {"accounts_origin", &AppConfig::accountsOrigin},
    {"secure_token_origin", &AppConfig::secureTokenOrigin},
    {"firestore_origin", &AppConfig::firestoreOrigin},
    {"functions_url", &AppConfig::functionsUrl},
    {"fallback_server", &AppConfig::fallbackServer},
    {"reality_server_name", &AppConfig::realityServerName},
    {"resolver_cloudflare", &AppConfig::resolverCloudflare},
    {"resolver_google", &AppConfig::resolverGoogle},
    {"resolver_quad9", &AppConfig::resolverQuad9},
    {"captive_portal_host", &AppConfig::captivePortalHost},
    {"engine_dir", &AppConfig::engineDir},
    {"data_dir", &AppConfig::dataDir},
    {"panel_ca_file", &AppConfig::panelCaFile},
    {"payment_privacy_url", &AppConfig::paymentPrivacyUrl},
    {"payment_terms_url", &AppConfig::paymentTermsUrl},
};

QString trimmedOrigin(QString s)
{
    while (s.endsWith(QLatin1Char('/')))
        s.chop(1);
    return s;
}

} // namespace

QString AppConfig::defaultPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) + QStringLiteral("/config.json");
}

QString AppConfig::functionsBase() const
{
    if (!functionsUrl.isEmpty())
        return trimmedOrigin(functionsUrl);
    if (projectId.isEmpty())
        return QString();
    return QStringLiteral("https://us-central1-%1.cloudfunctions.net").arg(projectId);
}

QString AppConfig::resolvedDataDir() const
{
    if (!dataDir.isEmpty())
        return dataDir;
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

AppConfig AppConfig::load(const QProcessEnvironment &env)
{
    // An empty KIVO_CONFIG counts as unset.
    const QString path = env.value(QStringLiteral("KIVO_CONFIG"));
    return loadFrom(path.isEmpty() ? defaultPath() : path, env);
}

AppConfig AppConfig::loadFrom(const QString &path, const QProcessEnvironment &env)
{
    AppConfig c;
    c.sourcePath = path;

    QFile f(path);
    if (!f.exists()) {
        Log::line(QStringLiteral("AppConfig: no configuration file at %1, using defaults").arg(path));
    } else if (!f.open(QIODevice::ReadOnly)) {
        Log::line(QStringLiteral("AppConfig: cannot read %1 (%2), using defaults").arg(path, f.errorString()));
    } else {
        QJsonParseError err{};
        const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &err);
        if (err.error != QJsonParseError::NoError || !doc.isObject()) {
            Log::line(QStringLiteral("AppConfig: %1 is not a JSON object (%2), using defaults")
                          .arg(path, err.error != QJsonParseError::NoError ? err.errorString()
                                                                           : QStringLiteral("not an object")));
        } else {
            const QJsonObject o = doc.object();
            for (const Field &fd : kFields) {
                const QJsonValue v = o.value(QLatin1String(fd.key));
                // A null value or a missing key keeps the default quietly; a number or an object
                // keeps it with a log line.
                if (v.isString())
                    c.*fd.member = v.toString();
                else if (!v.isUndefined() && !v.isNull())
                    Log::line(QStringLiteral("AppConfig: \"%1\" must be a text, ignored").arg(QLatin1String(fd.key)));
            }
            // A missing or non-array "panel_tls" gives no entries; an entry without a host is
            // skipped, and its absent fields are empty.
            for (const QJsonValue &item : o.value(QStringLiteral("panel_tls")).toArray()) {
                const QJsonObject t = item.toObject();
                PanelTrust pt{t.value(QStringLiteral("host")).toString(), t.value(QStringLiteral("ca_file")).toString(),
                              t.value(QStringLiteral("pin_sha256")).toString()};
                if (!pt.host.isEmpty())
                    c.panelTrust.push_back(pt);
            }
            c.fileLoaded = true;
        }
    }

    // This runs after the file, so the environment wins: "data_dir" is overridden by
    // KIVO_DATA_DIR, and a variable set to empty still clears the value.
    for (const Field &fd : kFields) {
        const QString name = QStringLiteral("KIVO_") + QString::fromLatin1(fd.key).toUpper();
        if (env.contains(name))
            c.*fd.member = env.value(name);
    }
    // Trimmed after the overrides, so values from both sources are normalised.
    c.accountsOrigin = trimmedOrigin(c.accountsOrigin);
    c.secureTokenOrigin = trimmedOrigin(c.secureTokenOrigin);
    c.firestoreOrigin = trimmedOrigin(c.firestoreOrigin);
    return c;
}

} // namespace kivo

#include "peers/emulators.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStandardPaths>
#include <QUrlQuery>

using namespace std::chrono_literals;

namespace kivo::test {

QString peersDir()
{
    return QStringLiteral(KIVO_PEERS_DIR);
}

AppConfig emulatorConfig(const QString &accountsBase, const QString &firestoreOrigin, const QString &functionsUrl)
{
    AppConfig c;
    c.apiKey = QString::fromLatin1(kEmulatorApiKey);
    c.projectId = QString::fromLatin1(kEmulatorProject);
    c.accountsOrigin = accountsBase + QStringLiteral("/identitytoolkit.googleapis.com");
    c.secureTokenOrigin = accountsBase + QStringLiteral("/securetoken.googleapis.com");
    c.firestoreOrigin = firestoreOrigin;
    c.functionsUrl = functionsUrl;
    return c;
}

QString AuthEmulator::origin() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_port);
}

bool AuthEmulator::start(QString *error)
{
    const QString cli = peersDir() + QStringLiteral("/node_modules/firebase-tools/lib/bin/firebase.js");
    if (!QFile::exists(cli)) {
        *error = QStringLiteral("firebase-tools is not installed in %1 (run scripts/setup.sh)").arg(peersDir());
        return false;
    }
    const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
    if (node.isEmpty()) {
        *error = QStringLiteral("node is not on PATH");
        return false;
    }
    QFile tmpl(peersDir() + QStringLiteral("/firebase.json"));
    if (!tmpl.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read firebase.json");
        return false;
    }
    QJsonObject config = QJsonDocument::fromJson(tmpl.readAll()).object();
    QJsonObject emulators = config.value(QStringLiteral("emulators")).toObject();
    m_port = freeLoopbackPort();
    auto setPort = [&emulators](const char *name, quint16 port) {
        QJsonObject o = emulators.value(QLatin1String(name)).toObject();
        o.insert(QStringLiteral("port"), port);
        emulators.insert(QLatin1String(name), o);
    };
    setPort("auth", m_port);
    setPort("hub", freeLoopbackPort());
    setPort("logging", freeLoopbackPort());
    config.insert(QStringLiteral("emulators"), emulators);

    m_dir = std::make_unique<QTemporaryDir>();
    const QString configPath = m_dir->filePath(QStringLiteral("firebase.json"));
    QFile out(configPath);
    if (!out.open(QIODevice::WriteOnly) || out.write(QJsonDocument(config).toJson()) < 0) {
        *error = QStringLiteral("cannot write %1").arg(configPath);
        return false;
    }
    out.close();
    QDir(m_dir->path()).mkpath(QStringLiteral("home"));

    QProcessEnvironment env;
    env.insert(QStringLiteral("PATH"), QProcessEnvironment::systemEnvironment().value(QStringLiteral("PATH")));
    // A fresh home: no stored credentials and no usage-reporting consent.
    env.insert(QStringLiteral("HOME"), m_dir->filePath(QStringLiteral("home")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir->filePath(QStringLiteral("home/.config")));
    // CI skips the message-of-the-day fetch and, with NO_UPDATE_NOTIFIER, the update check.
    env.insert(QStringLiteral("CI"), QStringLiteral("true"));
    env.insert(QStringLiteral("NO_UPDATE_NOTIFIER"), QStringLiteral("1"));

    const QStringList args{cli,
                           QStringLiteral("emulators:start"),
                           QStringLiteral("--only"),
                           QStringLiteral("auth"),
                           QStringLiteral("--project"),
                           QString::fromLatin1(kEmulatorProject),
                           QStringLiteral("--config"),
                           configPath,
                           QStringLiteral("--non-interactive")};
    return m_process.start(node, args, env, m_port, 90s, error);
}

QList<QJsonObject> AuthEmulator::oobCodes(const QString &email, const QString &requestType) const
{
    const SyncAnswer a = httpSync("GET", QUrl(origin() + QStringLiteral("/emulator/v1/projects/%1/oobCodes")
                                                             .arg(QLatin1String(kEmulatorProject))));
    QList<QJsonObject> out;
    for (const QJsonValue &v : a.json().toObject().value(QStringLiteral("oobCodes")).toArray()) {
        const QJsonObject o = v.toObject();
        if (o.value(QStringLiteral("email")).toString() == email &&
            o.value(QStringLiteral("requestType")).toString() == requestType)
            out << o;
    }
    return out;
}

bool AuthEmulator::openOobLink(const QString &link) const
{
    return httpSync("GET", QUrl(link)).status == 200;
}

void AuthEmulator::setImprovedEmailPrivacy(bool on) const
{
    const QJsonObject body{{QStringLiteral("emailPrivacyConfig"),
                            QJsonObject{{QStringLiteral("enableImprovedEmailPrivacy"), on}}}};
    httpSync("PATCH",
             QUrl(origin() + QStringLiteral("/emulator/v1/projects/%1/config").arg(QLatin1String(kEmulatorProject))),
             QJsonDocument(body).toJson());
}

void AuthEmulator::clearAccounts() const
{
    httpSync("DELETE",
             QUrl(origin() + QStringLiteral("/emulator/v1/projects/%1/accounts").arg(QLatin1String(kEmulatorProject))));
}

QString FirestoreEmulator::jarPath()
{
    return QStringLiteral("/usr/lib/google-cloud-sdk/platform/cloud-firestore-emulator/cloud-firestore-emulator.jar");
}

QString FirestoreEmulator::origin() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_port);
}

bool FirestoreEmulator::start(const QString &rulesFile, QString *error)
{
    if (!QFile::exists(jarPath())) {
        *error = QStringLiteral("the Firestore emulator is not installed at %1").arg(jarPath());
        return false;
    }
    const QString java = QStandardPaths::findExecutable(QStringLiteral("java"));
    if (java.isEmpty()) {
        *error = QStringLiteral("java is not on PATH (scripts/setup.sh installs it)");
        return false;
    }
    m_port = freeLoopbackPort();
    QStringList args{QStringLiteral("-cp"),
                     jarPath(),
                     QStringLiteral("com.google.cloud.datastore.emulator.firestore.CloudFirestore"),
                     QStringLiteral("start"),
                     QStringLiteral("--host=127.0.0.1"),
                     QStringLiteral("--port=%1").arg(m_port)};
    if (!rulesFile.isEmpty())
        args << QStringLiteral("--rules=%1").arg(rulesFile);
    return m_process.start(java, args, QProcessEnvironment::systemEnvironment(), m_port, 60s, error);
}

void FirestoreEmulator::clear() const
{
    httpSync("DELETE", QUrl(origin() + QStringLiteral("/emulator/v1/projects/%1/databases/(default)/documents")
                                           .arg(QLatin1String(kEmulatorProject))));
}

} // namespace kivo::test

#include "peers/emulators.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>
#include <QUrlQuery>

using namespace std::chrono_literals;

namespace kivo::test {

QString peersDir()
{
    return QStringLiteral(KIVO_PEERS_DIR);
}

QString databaseProject()
{
    QString name = QCoreApplication::applicationName().toLower();
    name.replace(QRegularExpression(QStringLiteral("[^a-z0-9]+")), QStringLiteral("-"));
    return QString::fromLatin1(kEmulatorProject) + QLatin1Char('-') + name;
}

AppConfig emulatorConfig(const QString &accountsBase, const QString &firestoreOrigin, const QString &functionsUrl)
{
    AppConfig c;
    c.apiKey = QString::fromLatin1(kEmulatorApiKey);
    c.projectId = databaseProject();
    c.accountsOrigin = accountsBase + QStringLiteral("/identitytoolkit.googleapis.com");
    c.secureTokenOrigin = accountsBase + QStringLiteral("/securetoken.googleapis.com");
    c.firestoreOrigin = firestoreOrigin;
    c.functionsUrl = functionsUrl;
    return c;
}

std::optional<SharedEmulators> SharedEmulators::load(QString *error)
{
    const QString path = fileFromEnvironment();
    if (path.isEmpty())
        return std::nullopt;
    QFile f(path);
    const QJsonObject o = f.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(f.readAll()).object() : QJsonObject{};
    SharedEmulators s;
    s.authPort = quint16(o.value(QStringLiteral("auth")).toObject().value(QStringLiteral("port")).toInt());
    s.firestorePort = quint16(o.value(QStringLiteral("firestore")).toObject().value(QStringLiteral("port")).toInt());
    s.rulesFile = o.value(QStringLiteral("rules")).toString();
    if (s.authPort == 0 || s.firestorePort == 0) {
        *error = QStringLiteral("the emulators of this run are not up (no ports in %1): run the test through ctest, "
                                "whose set-up test starts them")
                     .arg(path);
        return std::nullopt;
    }
    return s;
}

bool waitForEmulator(quint16 port, std::chrono::milliseconds timeout)
{
    if (!waitForPort(port, timeout))
        return false;
    // Both answer their root once they serve requests.
    QDeadlineTimer deadline(timeout);
    const QUrl root(QStringLiteral("http://127.0.0.1:%1/").arg(port));
    while (!deadline.hasExpired()) {
        if (httpSync("GET", root).status == 200)
            return true;
        QThread::msleep(100);
    }
    return false;
}

namespace {

// Joins the shared emulator: `portOf` picks its port. False with `error` set when the
// run has none; `joined` false when outside such a run.
bool joinShared(quint16 SharedEmulators::*portOf, quint16 *port, bool *joined, QString *error,
                const QString &rulesFile = {})
{
    *joined = false;
    const std::optional<SharedEmulators> shared = SharedEmulators::load(error);
    if (!shared)
        return SharedEmulators::fileFromEnvironment().isEmpty();
    *joined = true;
    if (portOf == &SharedEmulators::firestorePort &&
        QFileInfo(rulesFile).canonicalFilePath() != QFileInfo(shared->rulesFile).canonicalFilePath()) {
        // The emulator holds one set of rules for every project.
        *error = QStringLiteral("the shared Firestore emulator holds the rules %1, not %2")
                     .arg(shared->rulesFile, rulesFile);
        return false;
    }
    *port = (*shared).*portOf;
    return true;
}

} // namespace

bool OwnEmulator::begin(const EmulatorLaunch &l, QString *error)
{
    m_port = l.port;
    m_timeout = l.timeout;
    return m_process.begin(l.program, l.args, l.env, error);
}

bool OwnEmulator::ready(const QString &name, QString *error)
{
    if (m_port == 0)
        return true;
    if (!m_process.waitReady(m_port, m_timeout, error))
        return false;
    if (!waitForEmulator(m_port, m_timeout)) {
        *error = QStringLiteral("the %1 emulator opened its port but does not answer").arg(name);
        return false;
    }
    return true;
}

QString AuthEmulator::origin() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_port);
}

std::optional<EmulatorLaunch> AuthEmulator::launch(const QString &workDir, QString *error)
{
    const QString cli = peersDir() + QStringLiteral("/node_modules/firebase-tools/lib/bin/firebase.js");
    if (!QFile::exists(cli)) {
        *error = QStringLiteral("firebase-tools is not installed in %1 (run scripts/setup.sh)").arg(peersDir());
        return std::nullopt;
    }
    const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
    if (node.isEmpty()) {
        *error = QStringLiteral("node is not on PATH");
        return std::nullopt;
    }
    QFile tmpl(peersDir() + QStringLiteral("/firebase.json"));
    if (!tmpl.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read firebase.json");
        return std::nullopt;
    }
    QJsonObject config = QJsonDocument::fromJson(tmpl.readAll()).object();
    QJsonObject emulators = config.value(QStringLiteral("emulators")).toObject();
    EmulatorLaunch l;
    l.port = freeLoopbackPort();
    auto setPort = [&emulators](const char *name, quint16 port) {
        QJsonObject o = emulators.value(QLatin1String(name)).toObject();
        o.insert(QStringLiteral("port"), port);
        emulators.insert(QLatin1String(name), o);
    };
    setPort("auth", l.port);
    setPort("hub", freeLoopbackPort());
    setPort("logging", freeLoopbackPort());
    config.insert(QStringLiteral("emulators"), emulators);

    const QDir dir(workDir);
    const QString configPath = dir.filePath(QStringLiteral("firebase.json"));
    QFile out(configPath);
    if (!out.open(QIODevice::WriteOnly) || out.write(QJsonDocument(config).toJson()) < 0) {
        *error = QStringLiteral("cannot write %1").arg(configPath);
        return std::nullopt;
    }
    out.close();
    dir.mkpath(QStringLiteral("home"));

    l.env.insert(QStringLiteral("PATH"), QProcessEnvironment::systemEnvironment().value(QStringLiteral("PATH")));
    // A fresh home: no stored credentials and no usage-reporting consent.
    l.env.insert(QStringLiteral("HOME"), dir.filePath(QStringLiteral("home")));
    l.env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("home/.config")));
    // CI skips the message-of-the-day fetch and, with NO_UPDATE_NOTIFIER, the update check.
    l.env.insert(QStringLiteral("CI"), QStringLiteral("true"));
    l.env.insert(QStringLiteral("NO_UPDATE_NOTIFIER"), QStringLiteral("1"));
    l.program = node;
    // Its API's validators compiled as they are first used, not all at start (see the file).
    l.args = QStringList{QStringLiteral("--require"),
                         peersDir() + QStringLiteral("/auth_emulator_preload.js"),
                         cli,
                         QStringLiteral("emulators:start"),
                         QStringLiteral("--only"),
                         QStringLiteral("auth"),
                         QStringLiteral("--project"),
                         QString::fromLatin1(kEmulatorProject),
                         QStringLiteral("--config"),
                         configPath,
                         QStringLiteral("--non-interactive")};
    l.timeout = 90s;
    return l;
}

bool AuthEmulator::begin(QString *error)
{
    bool joined = false;
    if (!joinShared(&SharedEmulators::authPort, &m_port, &joined, error))
        return false;
    if (joined)
        return true;
    m_dir = std::make_unique<QTemporaryDir>();
    const std::optional<EmulatorLaunch> l = launch(m_dir->path(), error);
    if (!l)
        return false;
    m_port = l->port;
    return m_own.begin(*l, error);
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

QString FirestoreEmulator::jarPath()
{
    return QStringLiteral("/usr/lib/google-cloud-sdk/platform/cloud-firestore-emulator/cloud-firestore-emulator.jar");
}

QString FirestoreEmulator::origin() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_port);
}

std::optional<EmulatorLaunch> FirestoreEmulator::launch(const QString &rulesFile, QString *error)
{
    if (!QFile::exists(jarPath())) {
        *error = QStringLiteral("the Firestore emulator is not installed at %1").arg(jarPath());
        return std::nullopt;
    }
    const QString java = QStandardPaths::findExecutable(QStringLiteral("java"));
    if (java.isEmpty()) {
        *error = QStringLiteral("java is not on PATH (scripts/setup.sh installs it)");
        return std::nullopt;
    }
    EmulatorLaunch l;
    l.program = java;
    l.port = freeLoopbackPort();
    l.args = QStringList{QStringLiteral("-cp"),
                         jarPath(),
                         QStringLiteral("com.google.cloud.datastore.emulator.firestore.CloudFirestore"),
                         QStringLiteral("start"),
                         QStringLiteral("--host=127.0.0.1"),
                         QStringLiteral("--port=%1").arg(l.port)};
    if (!rulesFile.isEmpty())
        l.args << QStringLiteral("--rules=%1").arg(rulesFile);
    l.env = QProcessEnvironment::systemEnvironment();
    l.timeout = 60s;
    return l;
}

bool FirestoreEmulator::begin(const QString &rulesFile, QString *error)
{
    bool joined = false;
    if (!joinShared(&SharedEmulators::firestorePort, &m_port, &joined, error, rulesFile))
        return false;
    if (joined)
        return true;
    const std::optional<EmulatorLaunch> l = launch(rulesFile, error);
    if (!l)
        return false;
    m_port = l->port;
    return m_own.begin(*l, error);
}

bool FirestoreEmulator::ready(QString *error)
{
    if (!m_own.ready(QStringLiteral("Firestore"), error))
        return false;
    // Its rules engine starts with the first request it checks (about 3 s): a read that
    // the rules refuse, in a project no test uses, so that the first real request does not
    // wait for it.
    if (m_own.begun())
        httpSync("GET", QUrl(origin() + QStringLiteral("/v1/projects/%1-warm-up/databases/(default)/documents/users/nobody")
                                            .arg(QLatin1String(kEmulatorProject))));
    return true;
}

QString FirestoreEmulator::documentsUrl() const
{
    return origin() + QStringLiteral("/v1/projects/%1/databases/(default)/documents/").arg(databaseProject());
}

void FirestoreEmulator::clear() const
{
    httpSync("DELETE", QUrl(origin() + QStringLiteral("/emulator/v1/projects/%1/databases/(default)/documents")
                                           .arg(databaseProject())));
}

} // namespace kivo::test

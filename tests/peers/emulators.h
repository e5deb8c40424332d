#pragma once

#include "core/app_config.h"
#include "peers/peer_process.h"

#include <QJsonObject>
#include <QList>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <memory>
#include <optional>

namespace kivo::test {

// The Auth emulator's project. It answers every request made with an API key from this one
// project, so tests that share the emulator keep apart by their e-mail addresses.
inline constexpr const char *kEmulatorProject = "demo-kivo";
// Any key works with the emulators; a long one lets the tests check that it never reaches a log line.
inline constexpr const char *kEmulatorApiKey = "AIzaTestKeyForTheLocalEmulatorsOnly0123";

// The database project of this test program: each test has its own in the shared
// Firestore emulator, named after the program.
QString databaseProject();

// How one emulator is started: the program (java or node, run directly), its arguments
// and environment, and the port it is ready on.
struct EmulatorLaunch {
    QString program;
    QStringList args;
    QProcessEnvironment env;
    quint16 port = 0;
    std::chrono::milliseconds timeout{0};
};

// The emulators a test run shares, started once by the run's set-up test (kivo_emulators)
// and stopped by its clean-up test. Their file is named by KIVO_EMULATORS, which the run
// sets for the tests that need them.
struct SharedEmulators {
    quint16 authPort = 0;
    quint16 firestorePort = 0;
    QString rulesFile;
    static QString fileFromEnvironment() { return qEnvironmentVariable("KIVO_EMULATORS"); }
    // Empty when this program runs outside such a run; an error when the run has no
    // emulators up.
    static std::optional<SharedEmulators> load(QString *error);
};

// Waits until the emulator on `port` answers a request (an open port alone is not ready).
bool waitForEmulator(quint16 port, std::chrono::milliseconds timeout);

// An emulator's process of a test's own, started in two halves so that the slow ones
// start beside each other and beside the other peers.
class OwnEmulator {
public:
    bool begin(const EmulatorLaunch &launch, QString *error);
    // Waits until it answers; true at once when none was begun (a shared one was joined).
    bool ready(const QString &name, QString *error);
    void stop() { m_process.stop(); }
    bool begun() const { return m_port != 0; }

private:
    PeerProcess m_process;
    quint16 m_port = 0;
    std::chrono::milliseconds m_timeout{0};
};

// The Auth emulator of firebase-tools (pinned in tests/peers/package.json), run with
// node directly and with no traffic beyond loopback: no UI, no update check, no
// telemetry, no sign-in (a "demo-" project needs none).
class AuthEmulator {
public:
    // Joins the run's shared emulator, or outside such a run starts one of its own.
    bool start(QString *error) { return begin(error) && ready(error); }
    // start's two halves: the emulator's process started, then waited for.
    bool begin(QString *error);
    bool ready(QString *error) { return m_own.ready(QStringLiteral("Auth"), error); }
    void stop() { m_own.stop(); }
    // The command that starts it, with its configuration and home written to `workDir`.
    static std::optional<EmulatorLaunch> launch(const QString &workDir, QString *error);

    quint16 port() const { return m_port; }
    QString origin() const;
    QString accountsOrigin() const { return origin() + QStringLiteral("/identitytoolkit.googleapis.com"); }
    QString secureTokenOrigin() const { return origin() + QStringLiteral("/securetoken.googleapis.com"); }

    // The out-of-band codes the emulator "mailed", newest last.
    QList<QJsonObject> oobCodes(const QString &email, const QString &requestType) const;
    // Follows an out-of-band link as the user's browser would.
    bool openOobLink(const QString &link) const;
    // The project's setting holds for every test sharing the emulator: tests that change
    // it hold the "auth_email_privacy" lock.
    void setImprovedEmailPrivacy(bool on) const;

private:
    OwnEmulator m_own;
    std::unique_ptr<QTemporaryDir> m_dir;
    quint16 m_port = 0;
};

// The Firestore emulator of the Cloud SDK, started with java directly.
class FirestoreEmulator {
public:
    static QString jarPath();
    // Joins the run's shared emulator (which must hold the same rules), or outside such a
    // run starts one of its own.
    bool start(const QString &rulesFile, QString *error) { return begin(rulesFile, error) && ready(error); }
    // start's two halves, as the Auth emulator's. An emulator of its own is ready once it
    // has checked a first read against its rules.
    bool begin(const QString &rulesFile, QString *error);
    bool ready(QString *error);
    void stop() { m_own.stop(); }
    static std::optional<EmulatorLaunch> launch(const QString &rulesFile, QString *error);

    quint16 port() const { return m_port; }
    QString origin() const;
    // The emulator's admin credential, which passes every rule.
    static QString ownerToken() { return QStringLiteral("owner"); }
    // The documents of this test's project (see databaseProject) under the REST root.
    QString documentsUrl() const;
    // Deletes every document of this test's project.
    void clear() const;

private:
    OwnEmulator m_own;
    quint16 m_port = 0;
};

// A configuration for the emulators: the accounts services under `accountsBase` (the Auth
// emulator or a relay in front of it), the database (in this test's project) and the
// functions where given.
AppConfig emulatorConfig(const QString &accountsBase, const QString &firestoreOrigin = {},
                         const QString &functionsUrl = {});

// tests/peers in the source tree.
QString peersDir();

} // namespace kivo::test

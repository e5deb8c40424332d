#pragma once

#include "core/app_config.h"
#include "peers/peer_process.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace kivo::test {

inline constexpr const char *kEmulatorProject = "demo-kivo";
// Any key works with the emulators; a long one lets the tests check that it never reaches a log line.
inline constexpr const char *kEmulatorApiKey = "AIzaTestKeyForTheLocalEmulatorsOnly0123";

// The Auth emulator of firebase-tools (pinned in tests/peers/package.json), run with
// node directly and with no traffic beyond loopback: no UI, no update check, no
// telemetry, no sign-in (a "demo-" project needs none).
class AuthEmulator {
public:
    bool start(QString *error);
    void stop() { m_process.stop(); }

    quint16 port() const { return m_port; }
    QString origin() const;
    QString accountsOrigin() const { return origin() + QStringLiteral("/identitytoolkit.googleapis.com"); }
    QString secureTokenOrigin() const { return origin() + QStringLiteral("/securetoken.googleapis.com"); }

    // The out-of-band codes the emulator "mailed", newest last.
    QList<QJsonObject> oobCodes(const QString &email, const QString &requestType) const;
    // Follows an out-of-band link as the user's browser would.
    bool openOobLink(const QString &link) const;
    void setImprovedEmailPrivacy(bool on) const;
    void clearAccounts() const;

private:
    PeerProcess m_process;
    std::unique_ptr<QTemporaryDir> m_dir;
    quint16 m_port = 0;
};

// The Firestore emulator of the Cloud SDK, started with java directly.
class FirestoreEmulator {
public:
    static QString jarPath();
    bool start(const QString &rulesFile, QString *error);
    void stop() { m_process.stop(); }

    quint16 port() const { return m_port; }
    QString origin() const;
    // The emulator's admin credential, which passes every rule.
    static QString ownerToken() { return QStringLiteral("owner"); }
    void clear() const;

private:
    PeerProcess m_process;
    quint16 m_port = 0;
};

// A configuration for the emulators: the accounts services under `accountsBase` (the Auth
// emulator or a relay in front of it), the database and the functions where given.
AppConfig emulatorConfig(const QString &accountsBase, const QString &firestoreOrigin = {},
                         const QString &functionsUrl = {});

// tests/peers in the source tree.
QString peersDir();

} // namespace kivo::test

#pragma once
// The backend the account services meet in these tests: the real Auth and Firestore
// emulators (with the project's rules), a relay in front of each that records requests
// and injects the faults the emulators never give, and the functions peer for the
// remote configuration. Plus one running app per signed-in user.

#include "backend/accounts_client.h"
#include "backend/document_database.h"
#include "backend/id_token_provider.h"
#include "peers/emulators.h"
#include "peers/fault_relay.h"
#include "peers/functions_peer.h"
#include "peers/peer_process.h"
#include "platform/linux/device_info_linux.h"
#include "platform/memory_settings_store.h"
#include "services/app_dio.h"
#include "services/auth_service.h"
#include "services/remote_config_service.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <optional>

namespace kivo::test {

inline const QString kAccountPassword = QStringLiteral("Sekret-Pass-2468");

struct TestAccount {
    QString uid;
    QString email;
};

class AccountBackend {
public:
    bool start(QString *error);
    AppConfig config() const;

    FirestoreEmulator db;
    AuthEmulator auth;
    FaultRelay dbRelay;   // in front of the database
    FaultRelay authRelay; // in front of the accounts services
    FunctionsPeer functions;

    // A new account, made over the accounts REST interface.
    TestAccount signUp();
    // Makes `uid` an administrator for the rules and for the remote configuration.
    void makeAdmin(const QString &uid);

    // The backend's own access, which passes every rule. Paths are "users/<uid>/...".
    std::optional<QJsonObject> ownerGet(const QString &path) const;
    // The documents of a collection, in the database's order.
    QList<QJsonObject> ownerList(const QString &collection, const QString &orderBy = {}) const;
    bool ownerWrite(const QString &path, const QJsonObject &fields) const;
    // Changes only the given fields.
    bool ownerUpdate(const QString &path, const QJsonObject &fields) const;
    bool ownerDelete(const QString &path) const;
    // Creates a document with a generated id.
    bool ownerCreate(const QString &collection, const QJsonObject &fields) const;

private:
    QString documentsUrl() const;
    int m_serial = 0;
    QStringList m_admins;
};

// Hands the account service's tokens to clients made before it.
class ForwardedTokens : public IdTokenProvider {
public:
    AuthService *auth = nullptr;
    QCoro::Task<std::optional<QString>> getSafeIdTokenForService(bool forceRefresh) override;
};

// One running app: its store, accounts and database clients, functions client, remote
// configuration and account service, made the way the service tree makes them.
class TestApp {
public:
    TestApp(const AppConfig &config, const QString &machineIdFile);
    ~TestApp();

    // Signs in and waits until the profile has been synchronised.
    bool signIn(const TestAccount &account);

    MemorySettingsStore store;
    MachineIdDeviceInfo device;
    AccountsClient accounts;
    DocumentDatabase database;
    ForwardedTokens tokens;
    AppDio dio;
    RemoteConfigService remoteConfig;
    std::unique_ptr<AuthService> auth;
};

// A machine-id file in `dir` holding `machineId`.
QString writeMachineId(const QTemporaryDir &dir, const QString &name, const QByteArray &machineId);

} // namespace kivo::test

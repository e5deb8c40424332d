#pragma once

#include "backend/id_token_provider.h"
#include "core/app_config.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

namespace kivo {

class AccountsClient;
class HttpClient;
class SettingsStore;
struct AccountIdentity;

// The ID tokens of the account: the signed-in user's from the accounts client (three
// tries), or the stored REST session's, refreshed at the secure-token service and written
// back to the store. Owned by the account service, whose identity it reads and whose
// stored session it renews.
class IdTokenSource : public QObject, public IdTokenProvider {
    Q_OBJECT
public:
    IdTokenSource(const AppConfig &config, AccountsClient *accounts, SettingsStore *store, AccountIdentity *identity,
                  QObject *parent = nullptr);
    ~IdTokenSource() override;

    // Nothing when there is no source, or none of the tries gave a token.
    QCoro::Task<std::optional<QString>> getSafeIdToken(bool forceRefresh = false);
    QCoro::Task<std::optional<QString>> getSafeIdTokenForService(bool forceRefresh) override
    {
        return getSafeIdToken(forceRefresh);
    }
    // The stored session's new ID token, stored with its refresh token; nothing when there
    // is no session to refresh or the refresh failed.
    QCoro::Task<std::optional<QString>> refreshManualToken();

private:
    AppConfig m_config;
    AccountsClient *m_accounts;
    SettingsStore *m_store;
    AccountIdentity *m_identity;
    std::unique_ptr<HttpClient> m_client; // the secure-token service
};

} // namespace kivo

#pragma once

#include "backend/http_client.h"
#include "core/app_config.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

namespace kivo {

class AccountsClient;
class DocumentDatabase;

enum class PremiumVerdict { Yes, No, Unknown };

// Whether the user has premium now, from the user document: read through the document
// database as the signed-in user, and over REST with the user's ID token when that read
// did not find premium. Unknown when no read gave an answer.
class PremiumCheck : public QObject {
    Q_OBJECT
public:
    // Either of `accounts` and `database` may be null (no signed-in user).
    PremiumCheck(const AppConfig &config, AccountsClient *accounts, DocumentDatabase *database,
                 QObject *parent = nullptr);
    ~PremiumCheck() override;

    QCoro::Task<PremiumVerdict> check(QString uid, std::optional<QString> idToken);
    // Opens the REST read's connection ahead of the first check.
    void warmUp();

private:
    AppConfig m_config;
    AccountsClient *m_accounts;
    DocumentDatabase *m_database;
    std::unique_ptr<HttpClient> m_backendClient; // made on first use
};

} // namespace kivo

#pragma once

#include "backend/signed_in_client.h"
#include "core/app_config.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

namespace kivo {

class AccountsClient;
class DocumentDatabase;
class IdTokenProvider;

enum class PremiumVerdict { Yes, No, Unknown };

// Whether the user has premium now, from the user document: read through the document
// database as the signed-in user, and over REST with the user's ID token when that read
// did not find premium. Unknown when no read gave an answer. A session that cannot be
// read (the settings sealed) fails the check.
class PremiumCheck : public QObject {
    Q_OBJECT
public:
    // Either of `accounts` and `database` may be null (no signed-in user); `tokens` gives
    // the REST read its ID token.
    PremiumCheck(const AppConfig &config, AccountsClient *accounts, DocumentDatabase *database,
                 IdTokenProvider *tokens, QObject *parent = nullptr);
    ~PremiumCheck() override;

    QCoro::Task<PremiumVerdict> check(QString uid);
    // Opens the REST read's connection ahead of the first check.
    void warmUp();

private:
    AppConfig m_config;
    AccountsClient *m_accounts;
    DocumentDatabase *m_database;
    // The REST read's: the user's ID token goes over the backend client, never the panel
    // one; kept, its connection stays open between the synchronisations.
    SignedInClient m_requests;
};

} // namespace kivo

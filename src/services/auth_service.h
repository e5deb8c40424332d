#pragma once

#include "backend/accounts_client.h"
#include "backend/id_token_provider.h"
#include "core/app_config.h"
#include "services/account_identity.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace kivo {

class DeviceInfo;
class DocumentDatabase;
class IdTokenSource;
class ProfileService;
class RemoteConfigService;
class SettingsStore;

// The account: sign-in, sign-up, password reset, sign-out, deletion and guest mode over
// the accounts client; and the one way in to the ID tokens every backend call carries
// (IdTokenSource) and to the user's profile document with its premium rules
// (ProfileService, PremiumState), which it owns. One instance, owned by the service tree.
// It starts the accounts client itself (AccountsClient::restore), since the first
// authentication state is part of listening to it: nobody else should call restore().
class AuthService : public QObject, public IdTokenProvider {
    Q_OBJECT
public:
    // Current local time; the premium rules and the profile's creation time read it.
    using Clock = std::function<QDateTime()>;

    static constexpr const char *kManualSessionKey = "mz_manual_session";
    // The error code of every failure to reach the backend.
    static const QString kNetworkError;
    // The text of a profile read that failed for another reason than the network.
    static const QString kSyncFailed;

    AuthService(const AppConfig &config, AccountsClient *accounts, DocumentDatabase *database, SettingsStore *store,
                RemoteConfigService *remoteConfig, const DeviceInfo *device, Clock clock = {},
                QObject *parent = nullptr);
    ~AuthService() override;

    // State, for the root widget and the screens.
    const std::optional<AccountUser> &currentUser() const { return m_identity.user; }
    const std::optional<QJsonObject> &manualSession() const { return m_identity.session; }
    bool isGuest() const { return m_isGuest; }
    bool isInitialized() const { return m_isInitialized; }
    const std::optional<QString> &lastError() const { return m_lastError; }
    // Keys "referralCode", "referredBy", "referralCount" (qint64), "deviceId",
    // "createdAt" (ISO text after a read, local QDateTime after creation),
    // "premiumUntil" (local QDateTime), "isPremium" (bool).
    const std::optional<QVariantMap> &profile() const;
    // Authentication-state events and the stored-session load still running. They
    // resume into this object, so it must outlive them (tests wait for zero).
    int backgroundTasks() const { return m_background; }

    // Whether uid() is the account's and not only what is known before the persisted
    // user and the stored session have been read (the store's first load can wait).
    bool userKnown() const { return m_accountsRestored && m_sessionLoaded; }
    std::optional<QString> uid() const;
    std::optional<QString> email() const;
    bool isAdmin() const;

    // Failures: AppException(kNetworkError) when the service cannot be reached, the
    // accounts client's AuthFailure otherwise (show translateError() of it).
    QCoro::Task<AccountUser> signInWithEmail(QString email, QString password);
    QCoro::Task<AccountUser> signUpWithEmail(QString email, QString password);
    QCoro::Task<> resetPassword(QString email);
    // Failures reach the caller unchanged.
    QCoro::Task<> signOut();
    QCoro::Task<> deleteAccount();
    // Reads the user and the profile again; failures end in lastError().
    QCoro::Task<> reloadUser();
    void skip();

    // The sign-in screen's message for a failure, Russian or English.
    static QString translateError(const std::exception &error, bool russian);
    static bool isNetworkError(const std::exception &error);

    // The ID token for calls to the backend, or nothing when there is no source.
    QCoro::Task<std::optional<QString>> getSafeIdTokenForService(bool forceRefresh = false) override;

    // Premium, from the profile.
    int referralCount() const;
    std::optional<QDateTime> premiumUntil() const;
    // "5.3.2026"
    std::optional<QString> premiumUntilFormatted() const;
    bool hasPremiumAccess() const;

Q_SIGNALS:
    void changed();

private:
    void init();
    QDateTime now() const;
    void notify() { Q_EMIT changed(); }
    QCoro::Task<> startAccounts();
    QCoro::Task<> onAuthStateChanged(std::optional<AccountUser> user);

    QCoro::Task<> loadManualSession();
    void sessionUnsealed();

    // The profile's sync as the account reports it: its failure in lastError(), a
    // finished one clears lastError() and tells the screens.
    QCoro::Task<> syncProfile();

    AccountsClient *m_accounts;
    DocumentDatabase *m_database;
    SettingsStore *m_store;
    RemoteConfigService *m_remoteConfig;
    Clock m_clock;

    AccountIdentity m_identity;
    std::unique_ptr<IdTokenSource> m_tokens;
    std::unique_ptr<ProfileService> m_profile;
    bool m_isGuest = false;
    bool m_isInitialized = false;
    std::optional<QString> m_lastError;
    int m_background = 0;
    bool m_accountsRestored = false;
    bool m_sessionLoaded = false;
    bool m_sessionPending = false; // the stored session could not be read yet
};

} // namespace kivo

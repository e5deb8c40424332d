#pragma once

#include "backend/accounts_client.h"
#include "backend/id_token_provider.h"
#include "core/app_config.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <exception>
#include <functional>
#include <optional>

namespace kivo {

class DeviceInfo;
class DocumentDatabase;
class RemoteConfigService;
class SettingsStore;

// The account: sign-in, sign-up, password reset, sign-out, deletion and guest mode over
// the accounts client; the ID tokens every backend call carries (from the signed-in user
// or from a stored REST session); and the user's profile document with its premium
// rules. One instance, owned by the service tree. It starts the accounts client itself
// (AccountsClient::restore), since the first authentication state is part of listening
// to it: nobody else should call restore().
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
    const std::optional<AccountUser> &currentUser() const { return m_currentUser; }
    const std::optional<QJsonObject> &manualSession() const { return m_manualSession; }
    bool isGuest() const { return m_isGuest; }
    bool isInitialized() const { return m_isInitialized; }
    const std::optional<QString> &lastError() const { return m_lastError; }
    // Keys "referralCode", "referredBy", "referralCount" (qint64), "deviceId",
    // "createdAt" (ISO text after a read, local QDateTime after creation),
    // "premiumUntil" (local QDateTime), "isPremium" (bool).
    const std::optional<QVariantMap> &profile() const { return m_profile; }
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
    enum class CreateOutcome { Done, AlreadyExists };

    void init();
    QDateTime now() const;
    void notify() { Q_EMIT changed(); }
    // A text member of the stored session, absent when missing or of another kind.
    std::optional<QString> sessionText(const QString &key) const;
    QCoro::Task<> startAccounts();
    QCoro::Task<> onAuthStateChanged(std::optional<AccountUser> user);

    QCoro::Task<std::optional<QString>> getSafeIdToken(bool forceRefresh = false);
    QCoro::Task<std::optional<QString>> refreshManualToken();
    QCoro::Task<> loadManualSession();
    void sessionUnsealed();

    QCoro::Task<> syncProfile();
    QCoro::Task<> syncProfileRest();
    QCoro::Task<> readProfileOnce(QString uid);
    QCoro::Task<CreateOutcome> createNewProfileRest(QString uid);
    QCoro::Task<> checkAndFixPremium();
    QCoro::Task<> updateProfileField();
    void applyDocument(const QJsonObject &fields);
    // The profile, and the premium read from it, belong to one user: ending it drops the
    // profile and makes every profile answer still on its way stale.
    void endProfile();
    // After anything that may change uid(): another user (or none) ends the profile.
    void profileFollowsUser();

    AppConfig m_config;
    AccountsClient *m_accounts;
    DocumentDatabase *m_database;
    SettingsStore *m_store;
    RemoteConfigService *m_remoteConfig;
    const DeviceInfo *m_device;
    Clock m_clock;

    std::optional<AccountUser> m_currentUser;
    std::optional<QJsonObject> m_manualSession;
    bool m_isGuest = false;
    bool m_isInitialized = false;
    std::optional<QString> m_lastError;
    std::optional<QVariantMap> m_profile;
    std::optional<QString> m_profileOwner; // the uid the profile belongs to
    quint64 m_profileEpoch = 0;            // moves on whenever the profile is ended
    int m_background = 0;
    bool m_accountsRestored = false;
    bool m_sessionLoaded = false;
    bool m_sessionPending = false; // the stored session could not be read yet
};

} // namespace kivo

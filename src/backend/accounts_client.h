#pragma once

#include "backend/http_client.h"
#include "core/app_config.h"
#include "core/failures.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace kivo {

class SettingsStore;

// The signed-in account, as the accounts service reported it.
struct AccountUser {
    QString uid;
    QString email;
    bool emailVerified = false;
    QString idToken;
    QString refreshToken;
    QDateTime idTokenExpiry; // UTC
};

namespace detail {
// One token refresh that every concurrent getIdToken() waits for.
struct PendingRefresh {
    std::optional<QString> token;
    std::exception_ptr error;
    bool finished = false;
    std::vector<std::coroutine_handle<>> waiters;

    struct Join {
        PendingRefresh *pending;
        bool await_ready() const noexcept { return pending->finished; }
        void await_suspend(std::coroutine_handle<> h) { pending->waiters.push_back(h); }
        void await_resume() const noexcept {}
    };
    Join join() { return Join{this}; }
    void finish()
    {
        finished = true;
        const auto ready = std::move(waiters);
        for (auto h : ready)
            h.resume();
    }
};
} // namespace detail

// E-mail and password accounts over the Identity Toolkit (v1) and Secure Token (v1)
// REST services. Keeps one current user, persisted in the settings store under
// kStoreKey so that it survives a restart. Every failure is an AuthFailure in the
// authentication SDK's form ("[code] message"): the service's error texts become the
// SDK's codes (EMAIL_EXISTS -> email-already-in-use, ...), an answer that is no error
// body becomes "internal-error", and no answer at all "network-request-failed".
class AccountsClient : public QObject {
    Q_OBJECT
public:
    static constexpr const char *kStoreKey = "auth_user";
    // A cached ID token is handed out while it has more than this left.
    static constexpr std::chrono::seconds kTokenMargin{5 * 60};

    AccountsClient(const AppConfig &config, SettingsStore *store, QObject *parent = nullptr);
    ~AccountsClient() override;

    using Clock = std::function<QDateTime()>;
    void setClock(Clock clock) { m_clock = std::move(clock); }

    // Loads the persisted user, then reports the first authentication state (with or
    // without a user) through authStateChanged(). Call once at start-up. While the
    // settings' key cannot be had the state is not reported: that happens once the store
    // has it again, unless a user has signed in meanwhile.
    QCoro::Task<> restore();

    const std::optional<AccountUser> &currentUser() const { return m_user; }

    // Signs in and makes the account the current user (its verified flag is looked up,
    // since the sign-in answer does not carry it).
    QCoro::Task<AccountUser> signInWithEmailAndPassword(QString email, QString password);
    // Creates the account and makes it the current user.
    QCoro::Task<AccountUser> createUserWithEmailAndPassword(QString email, QString password);
    // Sends the verification mail to the current user.
    QCoro::Task<> sendEmailVerification();
    QCoro::Task<> sendPasswordResetEmail(QString email);
    // Reads the current user's e-mail and verified flag again.
    QCoro::Task<> reload();
    // Deletes the current user's account, then signs out.
    QCoro::Task<> deleteUser();
    QCoro::Task<> signOut();

    // The current user's ID token: the cached one while it has more than kTokenMargin
    // left and no refresh is forced, otherwise a fresh one. Concurrent callers share one
    // refresh. Fails with "no-current-user" when nobody is signed in.
    QCoro::Task<QString> getIdToken(bool forceRefresh = false);

    // The service error text ("EMAIL_EXISTS", "WEAK_PASSWORD : ...") as the SDK's failure.
    static AuthFailure failureFromServiceError(const QString &serviceText);
    // Any failure of the HTTP client as the SDK's failure.
    static AuthFailure failureFromHttp(const HttpFailure &failure);

Q_SIGNALS:
    // On restore, sign-in, sign-up, sign-out and deletion; not on a token refresh.
    void authStateChanged();

private:
    QDateTime now() const { return m_clock ? m_clock() : QDateTime::currentDateTimeUtc(); }
    QUrl accountsUrl(const QString &method) const;
    QCoro::Task<QJsonObject> callAccounts(QString method, QJsonObject body);
    QCoro::Task<QString> refreshShared();
    QCoro::Task<QString> refreshNow();
    QCoro::Task<> lookupInto(AccountUser &user);
    QCoro::Task<> setSignedIn(AccountUser user);
    QCoro::Task<> persist();
    QCoro::Task<> clearSignedIn();
    AccountUser userFromAnswer(const QJsonObject &answer, const QString &email) const;
    static bool invalidatesUser(const AuthFailure &f);

    AppConfig m_config;
    SettingsStore *m_store;
    std::unique_ptr<HttpClient> m_http;
    std::optional<AccountUser> m_user;
    bool m_restorePending = false; // the stored user could not be read yet
    std::shared_ptr<detail::PendingRefresh> m_pending;
    Clock m_clock;
};

} // namespace kivo

/*
 * Keeps the current user's profile map in step with the "users/{uid}" document. sync reads it
 * through syncProfileRest, which retries once after a token refresh, creates the document on a
 * 404, and reads again when that creation finds a document already there. It then writes isPremium
 * false where the mark is missing or has lapsed. Each request goes through m_requests with the
 * user's ID token. m_epoch is moved on by end(), taken before each wait and compared after it, so
 * an answer or failure belonging to a user who is gone is dropped rather than applied.
 */
#include "services/profile_service.h"

#include "backend/document_database.h"
#include "backend/firestore_rest.h"
#include "backend/firestore_values.h"
#include "backend/http_client.h"
#include "core/async.h"
#include "core/failures.h"
#include "core/log.h"
#include "platform/device_info.h"
#include "services/account_errors.h"
#include "services/account_identity.h"
#include "services/auth_service.h"
#include "services/id_token_source.h"

#include <QJsonDocument>
#include <QUuid>

#include <utility>

namespace kivo {

namespace {

// Names the failure's kind for the sync-failure log line only.
QString kindName(HttpFailure::Kind kind)
{
    switch (kind) {
    case HttpFailure::Kind::ConnectionTimeout: return QStringLiteral("connection timeout");
    case HttpFailure::Kind::SendTimeout: return QStringLiteral("send timeout");
    case HttpFailure::Kind::ReceiveTimeout: return QStringLiteral("receive timeout");
    case HttpFailure::Kind::ConnectionError: return QStringLiteral("connection error");
    case HttpFailure::Kind::BadResponse: return QStringLiteral("bad response");
    case HttpFailure::Kind::Cancelled: return QStringLiteral("cancelled");
    }
    return QStringLiteral("unknown");
}

// A creation refused because the document is there already (written by the backend
// between our read and our write). Only ALREADY_EXISTS says so: a 409 can also be
// ABORTED (contention), which says nothing about the document.
bool documentExists(const HttpFailure &f)
{
    // Example: the body {"error":{"status":"ALREADY_EXISTS"}} gives true; a body that is not JSON
    // or lacks these keys gives an empty status and false.
    const QString status =
        QJsonDocument::fromJson(f.body()).object().value(QStringLiteral("error")).toObject().value(QStringLiteral("status")).toString();
    return status == QLatin1String("ALREADY_EXISTS");
}

QVariant textOrNull(const std::optional<QString> &s)
{
    // A missing text becomes a null QVariant, so the key is kept but reads as null.
    return s ? QVariant(*s) : QVariant();
}

} // namespace

ProfileService::ProfileService(DocumentDatabase *database, const DeviceInfo *device, const AccountIdentity *identity,
                               IdTokenSource *tokens, SignOut signOut, Clock now, QObject *parent)
    : QObject(parent), m_database(database), m_device(device), m_identity(identity), m_tokens(tokens),
      m_signOut(std::move(signOut)), m_now(std::move(now)),
      m_requests(tokens, this, HttpClients::backendNoSendTimeout())
{
}

ProfileService::~ProfileService() = default;

void ProfileService::end()
{
    // The owner becomes the current uid, possibly none, and the epoch moves on, so every wait
    // started earlier sees a mismatch when it resumes.
    m_profile.reset();
    m_owner = m_identity->uid();
    ++m_epoch;
}

void ProfileService::followUser()
{
    // Compares the optional uids, so a sign-out after a user, where the uid becomes none, also
    // ends the profile.
    if (m_identity->uid() != m_owner)
        end();
}

QCoro::Task<bool> ProfileService::sync()
{
    if (!m_identity->uid())
        co_return false;
    // Ended by another user, or none, meanwhile: nothing of it is applied, and its
    // failure is not the new user's.
    const quint64 epoch = m_epoch;
    std::exception_ptr failure;
    try {
        co_await syncProfileRest();
        if (epoch != m_epoch)
            co_return false;
        // isNull also holds for an absent key, because value() then returns an invalid QVariant;
        // the mark is set locally and written to the document.
        if (m_profile && m_profile->value(QStringLiteral("isPremium")).isNull()) {
            m_profile->insert(QStringLiteral("isPremium"), false);
            co_await updateProfileField();
        }
        co_await checkAndFixPremium();
    } catch (...) {
        failure = std::current_exception();
    }
    // A failure after the profile was ended is swallowed as false; a failure for the same user is
    // rethrown to the caller.
    if (failure && epoch != m_epoch)
        co_return false;
    if (failure)
        std::rethrow_exception(failure);
    co_return true;
}

void ProfileService::applyDocument(const QJsonObject &json)
{
    const fs::Fields f(json);
    // Fields missing from the document keep what the profile had.
    QVariantMap next = m_profile.value_or(QVariantMap());
    auto key = [](const char *k) { return QString::fromLatin1(k); };
    if (f.has(key("referralCode")))
        next.insert(key("referralCode"), textOrNull(f.string(key("referralCode"))));
    if (f.has(key("referredBy")))
        next.insert(key("referredBy"), textOrNull(f.string(key("referredBy"))));
    if (f.has(key("referralCount")))
        next.insert(key("referralCount"), f.integer(key("referralCount")).value_or(0));
    if (f.has(key("deviceId")))
        next.insert(key("deviceId"), textOrNull(f.string(key("deviceId"))));
    if (f.has(key("createdAt")))
        next.insert(key("createdAt"), textOrNull(f.timestampText(key("createdAt"))));
    // Set only when premiumUntil parses, so an unreadable or absent one keeps the earlier value.
    if (const auto until = f.timestamp(key("premiumUntil")))
        next.insert(key("premiumUntil"), until->toLocalTime());
    if (f.has(key("isPremium")))
        next.insert(key("isPremium"), f.boolean(key("isPremium")).value_or(false));
    m_profile = std::move(next);
}

QCoro::Task<> ProfileService::readProfileOnce(QString uid)
{
    const quint64 epoch = m_epoch;
    // No cache-busting query parameter: the database refuses parameters it does not
    // know, and the no-cache headers already keep caches out of the way.
    const QStringList path{QStringLiteral("users"), uid};
    DocumentDatabase *database = m_database;
    auto read = [database, path](HttpClient &client, QString token) { return database->rest().get(client, path, token, true); };
    const std::optional<std::optional<fs::Document>> sent = co_await m_requests.send(read);
    if (!sent)
        throw AppException(QStringLiteral("Could not get ID Token for REST API"));
    const std::optional<fs::Document> &doc = *sent;
    if (epoch != m_epoch) {
        Log::line(QStringLiteral("AuthService: REST Sync answer dropped, the user changed meanwhile"));
        co_return;
    }
    // A sent read with no document leaves the profile as it was.
    if (doc) {
        applyDocument(doc->fields().raw());
        Log::line(QStringLiteral("AuthService: REST Sync successful"));
    }
}

QCoro::Task<> ProfileService::syncProfileRest()
{
    // One token refresh and one creation are allowed, so the loop makes at most three reads.
    // Example: 401, then a refresh, then 404, then a creation that finds a document, then a read.
    bool repeated = false;
    bool createTried = false;
    for (;;) {
        // The uid is read again on each pass, so a sign-out between passes ends the loop quietly.
        const auto u = m_identity->uid();
        if (!u)
            co_return;
        std::optional<HttpFailure> http;
        std::exception_ptr other;
        const quint64 epoch = m_epoch;
        try {
            co_await readProfileOnce(*u);
            co_return;
        } catch (const HttpFailure &f) {
            http = f;
        } catch (...) {
            other = std::current_exception();
        }
        // Refused or missing for a user who is gone: neither a sign-out nor a creation is
        // the new user's.
        if (epoch != m_epoch)
            co_return;
        if (http) {
            const int status = http->status();
            if (http->hasResponse() && status == 404) {
                if (createTried) {
                    // Said to exist, then not found: there is no profile to go on with.
                    Log::line(QStringLiteral("AuthService: REST Sync failed: the profile exists but cannot be read"));
                    throw AppException(AuthService::kSyncFailed);
                }
                createTried = true;
                // Any other outcome, including a creation whose request was never sent, ends the
                // sync without reading again.
                if (co_await createNewProfileRest(*u) == CreateOutcome::AlreadyExists)
                    continue;
                co_return;
            }
            if (http->hasResponse() && (status == 401 || status == 403) && !repeated) {
                Log::line(QStringLiteral("AuthService: REST Sync 401, attempting token refresh..."));
                // A refresh that fails is taken as a dead session and signs the user out; the sync
                // then ends without an error.
                if (co_await owned(this, m_tokens->refreshManualToken())) {
                    repeated = true;
                    continue;
                }
                Log::line(QStringLiteral("AuthService: Refresh failed, clearing session."));
                co_await owned(this, m_signOut());
                co_return;
            }
            // A token refused again right after its refresh is no stale session: the
            // general failure, and the session stays.
            switch (http->kind()) {
            // Only these kinds are network errors. Everything else, including a second 401 or 403,
            // is logged and becomes kSyncFailed; for example "bad response (status 403)".
            case HttpFailure::Kind::ConnectionTimeout:
            case HttpFailure::Kind::ReceiveTimeout:
            case HttpFailure::Kind::ConnectionError:
                throw AppException(AuthService::kNetworkError);
            default:
                Log::line(QStringLiteral("AuthService: REST Sync failed: %1%2")
                              .arg(kindName(http->kind()),
                                   status ? QStringLiteral(" (status %1)").arg(status) : QString()));
                throw AppException(AuthService::kSyncFailed);
            }
        }
        // Non-HTTP network failures become kNetworkError; any other error, such as the
        // missing-token exception, is rethrown unchanged.
        if (AccountErrors::isNetworkFailure(other))
            throw AppException(AuthService::kNetworkError);
        Log::line(QStringLiteral("AuthService: REST Sync error"));
        std::rethrow_exception(other);
    }
}

QCoro::Task<ProfileService::CreateOutcome> ProfileService::createNewProfileRest(QString uid)
{
    const quint64 epoch = m_epoch;
    std::optional<HttpFailure> http;
    std::exception_ptr other;
    try {
        // The device id falls back to "unknown" when there is no device info or reading it throws.
        QString deviceId = QStringLiteral("unknown");
        if (m_device) {
            try {
                deviceId = m_device->deviceId();
            } catch (const std::exception &) {
            }
        }
        // The first 8 characters of a random UUID lie before its first hyphen, so the code is 8
        // upper-case hex digits.
        const QString referralCode = QUuid::createUuid().toString(QUuid::WithoutBraces).left(8).toUpper();
        const QDateTime created = m_now();
        const QJsonObject fields{
            {QStringLiteral("referralCode"), fs::stringValue(referralCode)},
            {QStringLiteral("referralCount"), fs::integerValue(0)},
            {QStringLiteral("isPremium"), fs::booleanValue(false)},
            {QStringLiteral("deviceId"), fs::stringValue(deviceId)},
            {QStringLiteral("createdAt"), fs::timestampValue(created)},
        };
        // Only where there is no document yet: the backend may have written one since our
        // read, and a whole-document write would wipe its fields.
        const QStringList path{QStringLiteral("users"), uid};
        DocumentDatabase *database = m_database;
        auto create = [database, path, fields](HttpClient &client, QString token) {
            return database->rest().write(client, path, token, fields, FirestoreRest::Precondition::MustNotExist);
        };
        const bool sent = co_await m_requests.send(create);
        // Without a token nothing is written and the profile stays unset.
        if (!sent)
            co_return CreateOutcome::Done;
        if (epoch != m_epoch)
            co_return CreateOutcome::Done;
        // The local profile mirrors what was written, with createdAt in local time; it has no
        // premiumUntil or referredBy.
        m_profile = QVariantMap{
            {QStringLiteral("referralCode"), referralCode}, {QStringLiteral("referralCount"), qint64(0)},
            {QStringLiteral("isPremium"), false},           {QStringLiteral("deviceId"), deviceId},
            {QStringLiteral("createdAt"), created.toLocalTime()},
        };
        co_return CreateOutcome::Done;
    } catch (const HttpFailure &f) {
        http = f;
    } catch (...) {
        other = std::current_exception();
    }
    if (http) {
        // Only a server's ALREADY_EXISTS makes the caller read again; any other HTTP failure, with
        // or without a response, becomes kNetworkError.
        if (http->hasResponse() && documentExists(*http))
            co_return CreateOutcome::AlreadyExists;
        throw AppException(AuthService::kNetworkError);
    }
    if (AccountErrors::isNetworkFailure(other))
        throw AppException(AuthService::kNetworkError);
    // Other non-network errors are only logged and reported as Done, which leaves the profile
    // unset.
    Log::line(QStringLiteral("AuthService: Create error"));
    co_return CreateOutcome::Done;
}

QCoro::Task<> ProfileService::checkAndFixPremium()
{
    if (!m_identity->uid() || !m_profile)
        co_return;
    // The default is set locally only; the document is written just when the mark has lapsed.
    if (m_profile->value(QStringLiteral("isPremium")).isNull())
        m_profile->insert(QStringLiteral("isPremium"), false);
    // Example: isPremium true with premiumUntil yesterday has lapsed, so the mark is cleared
    // locally and in the document.
    if (premium().lapsed(m_now())) {
        m_profile->insert(QStringLiteral("isPremium"), false);
        co_await updateProfileField();
    }
}

QCoro::Task<> ProfileService::updateProfileField()
{
    const auto u = m_identity->uid();
    if (!u)
        co_return;
    const QStringList path{QStringLiteral("users"), *u};
    const QJsonObject fields{{QStringLiteral("isPremium"), fs::booleanValue(false)}};
    bool failed = false;
    try {
        DocumentDatabase *database = m_database;
        auto update = [database, path, fields](HttpClient &client, QString token) {
            // The mask limits the update to isPremium and leaves the document's other fields as
            // they are.
            const QStringList mask{QStringLiteral("isPremium")};
            return database->rest().update(client, path, token, fields, mask);
        };
        const bool sent = co_await m_requests.send(update);
        // Without a token, the typed database update is tried instead, and only while the identity
        // has a user.
        if (!sent && m_identity->user)
            co_await owned(this, m_database->update(path, fields));
    } catch (const std::exception &) {
        failed = true;
    }
    // A failed write is only logged, so the sync carries on with the local mark already cleared.
    if (failed)
        Log::line(QStringLiteral("AuthService: Error updating field isPremium"));
}

} // namespace kivo

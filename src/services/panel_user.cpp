/*
 * Tracks whose panel state the service holds and derives that user's name on the panels. userId()
 * and the ID token come from the accounts client when it has a current user, else from members of
 * the stored manual-session JSON. name() reads the uid, adopts it, then returns the cached name,
 * one built from the uid, or a stored or new random one. report() records the account service's
 * word and moves the epoch at once, and adoptReported() later hands it to adopt(). On a change of
 * user, adopt() clears the cached name and the stored link and emits switched() then
 * linkDropped(); stillCurrent() lets a run check the uid it started with.
 */
#include "services/panel_user.h"

#include "backend/accounts_client.h"
#include "core/async.h"
#include "core/failures.h"
#include "core/log.h"
#include "platform/settings_store.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include <utility>

namespace kivo {

PanelUser::PanelUser(SettingsStore *store, AccountsClient *accounts, QObject *parent)
    : QObject(parent), m_store(store), m_accounts(accounts)
{
}

// Arguments of co_await expressions are named locals throughout: GCC 12 mishandles
// temporaries there (double destruction, rejected literals).
QCoro::Task<std::optional<QString>> PanelUser::manualSessionMember(QString name)
{
    const QString key = QString::fromLatin1(kManualSessionKey);
    const std::optional<QString> stored = co_await owned(this, m_store->read(key));
    if (!stored)
        co_return std::nullopt;
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(stored->toUtf8(), &err);
    // A stored session that is not a JSON object throws rather than reading as absent; name()
    // catches that through userId() and treats the uid as unknown.
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        throw AppException(QStringLiteral("The stored session is not a JSON object"));
    const QJsonValue v = doc.object().value(name);
    // A missing or null member reads as absent, while a member of any other non-string type
    // throws.
    if (v.isUndefined() || v.isNull())
        co_return std::nullopt;
    if (!v.isString())
        throw AppException(QStringLiteral("The stored session's \"%1\" is not a text").arg(name));
    co_return v.toString();
}

QCoro::Task<std::optional<QString>> PanelUser::userId()
{
    // A signed-in accounts user wins over the stored session, even when that session holds another
    // localId.
    if (m_accounts && m_accounts->currentUser())
        co_return std::optional<QString>(m_accounts->currentUser()->uid);
    const QString member = QStringLiteral("localId");
    co_return co_await manualSessionMember(member);
}

QCoro::Task<std::optional<QString>> PanelUser::getSafeIdTokenForService(bool)
{
    if (m_accounts && m_accounts->currentUser()) {
        try {
            const QString token = co_await owned(this, m_accounts->getIdToken(false));
            Log::registerSecret(token);
            co_return token;
        } catch (const std::exception &) {
            // Falls back to the stored session below.
        }
    }
    const QString member = QStringLiteral("idToken");
    std::optional<QString> token = co_await manualSessionMember(member);
    if (token)
        Log::registerSecret(*token);
    co_return token;
}

QCoro::Task<> PanelUser::adopt(std::optional<QString> uid, bool reported)
{
    if (!m_stateOwner) {
        // Before the account is restored a run reads no user; that is no "nobody" yet.
        if (uid || reported)
            m_stateOwner = uid;
        co_return;
    }
    // Both sides are optionals, so a nullopt uid against a stored "nobody" counts as the same user
    // and drops nothing.
    if (*m_stateOwner == uid)
        co_return;
    // A report has moved the epoch already; a change a run found has not.
    if (!reported)
        ++m_epoch;
    // The name, the merged account and the chosen link were the previous user's.
    m_stateOwner = uid;
    // The name is cleared before switched() fires, so a listener that calls name() rebuilds it for
    // the new user.
    m_cachedName.reset();
    Q_EMIT switched();
    const QString key = QString::fromLatin1(kLinkKey);
    co_await owned(this, m_store->remove(key));
    Q_EMIT linkDropped();
}

void PanelUser::report(const std::optional<QString> &uid)
{
    // The pending report, if any, is the baseline, else the adopted owner. Example: with owner A,
    // a report of B moves the epoch, a second report of B does not, and a report of A then moves
    // it again.
    const std::optional<std::optional<QString>> known = m_reportedUser ? m_reportedUser : m_stateOwner;
    if (known && *known != uid)
        ++m_epoch;
    m_reportedUser = uid;
}

QCoro::Task<> PanelUser::adoptReported(std::optional<QString> uid)
{
    // A pending report for another user stays, so stillCurrent() still sees the mismatch.
    if (m_reportedUser && *m_reportedUser == uid)
        m_reportedUser.reset();
    co_await adopt(std::move(uid), true);
}

QCoro::Task<bool> PanelUser::stillCurrent(std::optional<QString> uid)
{
    const std::optional<QString> uidNow = co_await userId();
    // The check fails when the uid now differs, or when a report still pending names another user.
    if (uidNow != uid || (m_reportedUser && *m_reportedUser != uid)) {
        ++m_epoch;
        co_return false;
    }
    co_return true;
}

QCoro::Task<QString> PanelUser::name()
{
    std::optional<QString> uid;
    bool uidKnown = true;
    try {
        uid = co_await userId();
    } catch (const std::exception &) {
        uidKnown = false;
    }
    // When userId() throws, no user is adopted and the cached or stored name below is used.
    if (uidKnown)
        co_await adopt(uid, false);
    if (m_cachedName)
        co_return QString(*m_cachedName);

    if (uidKnown && uid) {
        QString text;
        // Only ASCII letters and digits are kept, lowercased. Example: uid "Ab-12_cD" gives
        // "ab12cd" and the name "uab12cd"; a longer uid keeps its first 12 kept characters.
        for (const QChar c : *uid) {
            if ((c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
                (c >= QLatin1Char('0') && c <= QLatin1Char('9')))
                text += c.toLower();
        }
        const QString name = QStringLiteral("u") + text.left(12);
        m_cachedName = name;
        co_return name;
    }

    const QString key = QString::fromLatin1(kUsernameKey);
    std::optional<QString> stored = co_await owned(this, m_store->read(key));
    if (!stored) {
        // The random name is "u" plus the first 8 characters of a new UUID's text, written to the
        // store so later calls read the same one.
        const QString made = QStringLiteral("u") + QUuid::createUuid().toString(QUuid::WithoutBraces).left(8).toLower();
        co_await owned(this, m_store->write(key, made));
        stored = made;
    }
    m_cachedName = stored;
    co_return QString(*stored);
}

} // namespace kivo

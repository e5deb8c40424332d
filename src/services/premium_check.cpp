/*
 * Decides a user's premium verdict from the "users/{uid}" document in two passes. The first is a
 * typed read through the document database, run only with a current account user and a database.
 * The second is a REST read through the kept signed-in client with the user's ID token, run
 * whenever the first pass did not find premium. Either pass grants premium for isPremium true with
 * no premiumUntil, or with a premiumUntil later than the check's start. Failures are logged and
 * swallowed, except SettingsSealed, which is rethrown. The result is Yes, No when some read
 * answered, and Unknown otherwise.
 */
#include "services/premium_check.h"

#include "backend/accounts_client.h"
#include "backend/document_database.h"
#include "backend/firestore_rest.h"
#include "backend/firestore_values.h"
#include "core/async.h"
#include "core/failures.h"
#include "core/timing.h"
#include "platform/settings_store.h"
#include "services/panel_log.h"

#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>

namespace kivo {

namespace {
using panel::log;
} // namespace

PremiumCheck::PremiumCheck(const AppConfig &config, AccountsClient *accounts, DocumentDatabase *database,
                           IdTokenProvider *tokens, QObject *parent)
    : QObject(parent), m_config(config), m_accounts(accounts), m_database(database), m_requests(tokens, this)
{
}

PremiumCheck::~PremiumCheck() = default;

void PremiumCheck::warmUp()
{
    // Opens the connection on the same client the REST read later sends through, so the first
    // check can reuse it.
    m_requests.client().openConnection(QUrl(m_config.firestoreOrigin));
}

// Arguments of co_await expressions are named locals throughout: GCC 12 mishandles
// temporaries there (double destruction, rejected literals).
QCoro::Task<PremiumVerdict> PremiumCheck::check(QString uid)
{
    const timing::Step step("premium check");
    bool premium = false;
    bool answered = false; // some read told us the user's state
    // One instant for both passes, so both reads compare premiumUntil against the same time.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    try {
        if (m_accounts && m_accounts->currentUser() && m_database) {
            try {
                const QStringList path{QStringLiteral("users"), uid};
                const std::optional<fs::Document> doc = co_await owned(this, m_database->get(path));
                // Any returned value, even no document, counts as an answer; only a throw leaves
                // answered as it was.
                answered = true;
                if (doc && doc->hasFields()) {
                    const fs::Fields f = doc->fields();
                    if (f.boolean(QStringLiteral("isPremium")).value_or(false)) {
                        if (!f.has(QStringLiteral("premiumUntil"))) {
                            premium = true;
                        } else {
                            // A premiumUntil present but not readable as a timestamp gives no end
                            // date, so no premium from this pass.
                            const std::optional<QDateTime> until = f.timestamp(QStringLiteral("premiumUntil"));
                            premium = until && *until > now;
                        }
                    }
                }
            } catch (const std::exception &e) {
                log(QStringLiteral("Plugin check failed, falling back to REST: ") + errorText(e));
            }
        }
        // The REST read also runs after the first pass answered No, so it can still find premium;
        // premium from the first pass skips it.
        if (!premium) {
            try {
                const FirestoreRest rest(m_config);
                const QStringList path{QStringLiteral("users"), uid};
                auto read = [rest, path](HttpClient &client, QString token) { return rest.get(client, path, token); };
                // Nothing is sent, and nothing answered, without a token.
                const std::optional<std::optional<fs::Document>> sent = co_await m_requests.send(read);
                // This pass sets answered on its own: with no token it becomes false even when the
                // first pass had answered.
                answered = sent.has_value();
                const std::optional<fs::Document> doc = sent.value_or(std::nullopt);
                if (doc && doc->hasFields()) {
                    // Read from the raw JSON: isPremium must be an explicit booleanValue true, and
                    // premiumUntil counts only when it holds a timestampValue key.
                    const QJsonObject fields = doc->json().value(QStringLiteral("fields")).toObject();
                    const QJsonValue isPremium =
                        fields.value(QStringLiteral("isPremium")).toObject().value(QStringLiteral("booleanValue"));
                    if (isPremium.isBool() && isPremium.toBool()) {
                        const QJsonObject until = fields.value(QStringLiteral("premiumUntil")).toObject();
                        if (!until.contains(QStringLiteral("timestampValue"))) {
                            premium = true;
                        } else {
                            const QDateTime t =
                                fs::parseTimestamp(until.value(QStringLiteral("timestampValue")).toString());
                            if (!t.isValid())
                                throw AppException(QStringLiteral("premiumUntil is not a date-time"));
                            premium = t > now;
                        }
                    }
                }
            } catch (const SettingsSealed &) {
                throw;
            } catch (const HttpFailure &f) {
                // A missing user document is an answer: no premium.
                if (f.status() == 404)
                    answered = true;
                log(QStringLiteral("REST premium check error: ") + f.text());
            } catch (const std::exception &e) {
                log(QStringLiteral("REST premium check error: ") + errorText(e));
            }
        }
    } catch (const SettingsSealed &) {
        throw;
    } catch (const std::exception &e) {
        log(QStringLiteral("Premium check error: ") + errorText(e));
    }
    // Example: isPremium true and premiumUntil a day ahead gives Yes; isPremium false in both
    // reads gives No; both reads failing without a 404 gives Unknown.
    if (premium)
        co_return PremiumVerdict::Yes;
    co_return answered ? PremiumVerdict::No : PremiumVerdict::Unknown;
}

} // namespace kivo

#include "services/marzban_service.h"

#include "backend/accounts_client.h"
#include "backend/document_database.h"
#include "backend/firestore_rest.h"
#include "backend/firestore_values.h"
#include "core/async.h"
#include "core/failures.h"
#include "core/log.h"
#include "core/timing.h"
#include "engine/ordered_json.h"
#include "platform/own_ca_check.h"
#include "platform/settings_store.h"
#include "services/app_dio.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QTimer>
#include <QUuid>

#include <limits>

#include <utility>

namespace kivo {

namespace {

QString logPrefix()
{
    return QStringLiteral("MarzbanService: ");
}

void log(const QString &text)
{
    Log::line(logPrefix() + text);
}

bool isInteger(const QJsonValue &v)
{
    return v.isDouble() && v.toVariant().typeId() == QMetaType::LongLong;
}

// Null and 0 both mean "no limit" to a Marzban panel.
bool isUnlimited(const QJsonValue &limit)
{
    return limit.isNull() || limit.isUndefined() || (isInteger(limit) && limit.toInteger() == 0);
}

// Whether setting `limit` would give the account less traffic than it has now.
bool lowersLimit(const QJsonValue &current, qint64 limit)
{
    if (isUnlimited(current))
        return true;
    return !isInteger(current) || current.toInteger() > limit;
}

QString kindOf(const QJsonValue &v)
{
    switch (v.type()) {
    case QJsonValue::Null: return QStringLiteral("Null");
    case QJsonValue::Bool: return QStringLiteral("bool");
    case QJsonValue::Double: return isInteger(v) ? QStringLiteral("int") : QStringLiteral("double");
    case QJsonValue::String: return QStringLiteral("String");
    case QJsonValue::Array: return QStringLiteral("List");
    case QJsonValue::Object: return QStringLiteral("Map");
    default: return QStringLiteral("Undefined");
    }
}

QString httpStatusText(const HttpFailure &f)
{
    return f.hasResponse() ? QString::number(f.status()) : QStringLiteral("null");
}

// The panel's own reason for a refusal: its "detail", a text or, for a body it cannot
// take, the validation errors: Marzban gives them as an object of field and message,
// FastAPI's default as a list of items with a "msg"; empty when the answer has none.
QString panelDetail(const HttpFailure &f)
{
    if (!f.hasResponse())
        return {};
    const QJsonValue detail = QJsonDocument::fromJson(f.body()).object().value(QStringLiteral("detail"));
    QString text;
    if (detail.isString()) {
        text = detail.toString();
    } else if (detail.isArray()) {
        QStringList messages;
        for (const QJsonValue &item : detail.toArray()) {
            const QString msg = item.toObject().value(QStringLiteral("msg")).toString();
            if (!msg.isEmpty())
                messages << msg;
        }
        text = messages.join(QStringLiteral("; "));
    } else if (detail.isObject()) {
        QStringList messages;
        const QJsonObject fields = detail.toObject();
        for (auto it = fields.begin(); it != fields.end(); ++it) {
            if (it.value().isString() && !it.value().toString().isEmpty())
                messages << it.value().toString();
        }
        text = messages.join(QStringLiteral("; "));
    }
    text = text.simplified();
    constexpr qsizetype kMaxDetail = 300;
    return text.size() > kMaxDetail ? text.left(kMaxDetail) + QStringLiteral("...") : text;
}

// A failure as the panel lines show it: the client's message and the panel's reason.
QString panelFailureText(const std::exception &e)
{
    const auto *http = dynamic_cast<const HttpFailure *>(&e);
    if (!http)
        return errorText(e);
    const QString detail = panelDetail(*http);
    return detail.isEmpty() ? http->message() : http->message() + QStringLiteral(": ") + detail;
}

// Whether the panel account's expiry ("expire", seconds since the epoch; 0 or null:
// none) has passed.
bool expiryPassed(const QJsonValue &expire)
{
    if (!isInteger(expire) || expire.toInteger() <= 0)
        return false;
    return expire.toInteger() <= QDateTime::currentSecsSinceEpoch();
}

QList<QSslCertificate> certificatesFrom(const QString &file)
{
    if (file.isEmpty())
        return {};
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) {
        log(QStringLiteral("Cannot read the panel CA file ") + file);
        return {};
    }
    const QList<QSslCertificate> certs = QSslCertificate::fromData(f.readAll(), QSsl::Pem);
    if (certs.isEmpty())
        log(QStringLiteral("No certificate in the panel CA file ") + file);
    return certs;
}

QString spkiSha256(const QSslCertificate &cert)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(cert.publicKey().toDer(), QCryptographicHash::Sha256).toBase64());
}

} // namespace

MarzbanService::MarzbanService(const AppConfig &config, SettingsStore *store, AppDio *dio, AccountsClient *accounts,
                               DocumentDatabase *database, QObject *parent)
    : QObject(parent), m_config(config), m_store(store), m_dio(dio), m_accounts(accounts), m_database(database)
{
    // An index that could not be read at start (the settings' key could not be had) is
    // read once it can; until then every synchronisation fails at init().
    if (store) {
        connect(store, &SettingsStore::unsealed, this, [this] {
            spawn(this, [this] { return restoreLinkIndex(); }, logPrefix() + QStringLiteral("Init failed"));
        });
    }
    spawn(this, [this] { return init(); }, logPrefix() + QStringLiteral("Init failed"));
}

QCoro::Task<> MarzbanService::restoreLinkIndex()
{
    co_await init();
    Q_EMIT changed();
}

MarzbanService::~MarzbanService() = default;

// Arguments of co_await expressions are named locals throughout: GCC 12 mishandles
// temporaries there (double destruction, rejected literals).
QCoro::Task<> MarzbanService::init()
{
    const QString key = QString::fromLatin1(kLinkIndexKey);
    const std::optional<QString> stored = co_await m_store->read(key);
    if (!stored)
        co_return;
    bool ok = false;
    const int index = stored->toInt(&ok, 10);
    if (ok) {
        m_currentLinkIndex = index;
        co_return;
    }
    // A broken value must not fail every synchronisation from now on.
    log(QStringLiteral("Stored link index is not a number, using 0"));
    m_currentLinkIndex = 0;
    try {
        const QString zero = QStringLiteral("0");
        co_await m_store->write(key, zero);
    } catch (const std::exception &e) {
        log(QStringLiteral("Could not overwrite the stored link index: ") + errorText(e));
    }
}

void MarzbanService::updateServers(const QList<MarzbanServerConfig> &servers)
{
    m_servers = servers;
    m_tokenCache.clear();
    Q_EMIT changed();
}

QString MarzbanService::panelName(int index) const
{
    return index >= 0 && index < m_servers.size() ? m_servers.at(index).name : QStringLiteral("Unknown");
}

QList<QPair<QByteArray, QByteArray>> MarzbanService::auth(const QString &token) const
{
    return {bearerHeader(token)};
}

HttpClient &MarzbanService::panelClient(const QUrl &url)
{
    const QString host = url.host().toLower();
    auto it = m_panelClients.find(host);
    if (it != m_panelClients.end())
        return *it->second;

    QString pin;
    QList<QSslCertificate> ownCas = certificatesFrom(m_config.panelCaFile);
    for (const PanelTrust &t : m_config.panelTrust) {
        if (t.host.compare(host, Qt::CaseInsensitive) != 0)
            continue;
        ownCas += certificatesFrom(t.caFile);
        if (!t.pinSha256.isEmpty())
            pin = t.pinSha256;
    }
    HttpClientSettings settings = HttpClients::panel();
    settings.proxy = QNetworkProxy(QNetworkProxy::NoProxy);
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    ssl.setCaCertificates(QSslConfiguration::systemCaCertificates() + ownCas);
    ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);
    settings.ssl = ssl;
    auto client = makeHttpClient(settings, this);
    auto *nam = client->findChild<QNetworkAccessManager *>();
    Q_ASSERT(nam);
    // For TLS backends that cannot take the configured CAs (Schannel under Wine).
    OwnCaCheck::install(nam, ownCas, host);

    if (!pin.isEmpty()) {
        // Checked right after the handshake, before the request (and its admin token)
        // is written; a connection that fails the check is dropped.
        connect(nam, &QNetworkAccessManager::encrypted, client.get(), [pin, host](QNetworkReply *reply) {
            for (const QSslCertificate &c : reply->sslConfiguration().peerCertificateChain()) {
                if (spkiSha256(c) == pin)
                    return;
            }
            log(QStringLiteral("Certificate pin mismatch for ") + host);
            reply->abort();
        });
    }
    HttpClient &ref = *client;
    m_panelClients.emplace(host, std::move(client));
    return ref;
}

QCoro::Task<QString> MarzbanService::adminToken(int index)
{
    if (m_tokenCache.contains(index))
        co_return m_tokenCache.value(index);
    const QString key = QString::fromLatin1(kTokenKeyPrefix) + QString::number(index);
    const std::optional<QString> stored = co_await m_store->read(key);
    if (stored) {
        Log::registerSecret(*stored);
        m_tokenCache.insert(index, *stored);
        co_return *stored;
    }
    co_return co_await refreshToken(index);
}

QCoro::Task<QString> MarzbanService::refreshToken(int index)
{
    log(QStringLiteral("Requesting token for server %1...").arg(index));
    try {
        QJsonObject args;
        args.insert(QStringLiteral("serverIndex"), index);
        const QString function = QStringLiteral("getMarzbanToken");
        const QJsonObject result = co_await m_dio->callFunction(function, args);
        const QJsonValue token = result.value(QStringLiteral("token"));
        if (token.isString() && !token.toString().isEmpty()) {
            const QString t = token.toString();
            Log::registerSecret(t);
            m_tokenCache.insert(index, t);
            const QString key = QString::fromLatin1(kTokenKeyPrefix) + QString::number(index);
            co_await m_store->write(key, t);
            co_return t;
        }
        if (!token.isUndefined() && !token.isNull() && !token.isString())
            throw AppException(QStringLiteral("the token is not a text"));
        log(QStringLiteral("Token is null or empty in response for server %1").arg(index));
    } catch (const std::exception &e) {
        log(QStringLiteral("Cloud function token error for ") + panelName(index) + QStringLiteral(": ") + errorText(e));
    }
    co_return QString();
}

QCoro::Task<> MarzbanService::invalidateToken()
{
    m_tokenCache.clear();
    const int count = int(m_servers.size());
    for (int i = 0; i < count; ++i) {
        const QString key = QString::fromLatin1(kTokenKeyPrefix) + QString::number(i);
        co_await m_store->remove(key);
    }
}

QCoro::Task<std::optional<QString>> MarzbanService::manualSessionMember(QString name)
{
    const QString key = QString::fromLatin1(kManualSessionKey);
    const std::optional<QString> stored = co_await m_store->read(key);
    if (!stored)
        co_return std::nullopt;
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(stored->toUtf8(), &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        throw AppException(QStringLiteral("The stored session is not a JSON object"));
    const QJsonValue v = doc.object().value(name);
    if (v.isUndefined() || v.isNull())
        co_return std::nullopt;
    if (!v.isString())
        throw AppException(QStringLiteral("The stored session's \"%1\" is not a text").arg(name));
    co_return v.toString();
}

QCoro::Task<std::optional<QString>> MarzbanService::userId()
{
    if (m_accounts && m_accounts->currentUser())
        co_return std::optional<QString>(m_accounts->currentUser()->uid);
    const QString member = QStringLiteral("localId");
    co_return co_await manualSessionMember(member);
}

QCoro::Task<std::optional<QString>> MarzbanService::getIdToken()
{
    if (m_accounts && m_accounts->currentUser()) {
        try {
            const QString token = co_await m_accounts->getIdToken(false);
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

QCoro::Task<> MarzbanService::adoptUser(std::optional<QString> uid, bool reported)
{
    if (!m_stateOwner) {
        // Before the account is restored a run reads no user; that is no "nobody" yet.
        if (uid || reported)
            m_stateOwner = uid;
        co_return;
    }
    if (*m_stateOwner == uid)
        co_return;
    // A report has moved the epoch already; a change a run found has not.
    if (!reported)
        ++m_userEpoch;
    // The name, the merged account and the chosen link were the previous user's.
    m_stateOwner = uid;
    m_cachedUsername.reset();
    m_lastUser.reset();
    Q_EMIT userChanged();
    const QString key = QString::fromLatin1(kLinkKey);
    co_await m_store->remove(key);
    Q_EMIT changed();
}

QCoro::Task<> MarzbanService::onUserChanged(std::optional<QString> uid)
{
    // Known at once, so that a run still going can tell that its user is gone.
    const std::optional<std::optional<QString>> known = m_reportedUser ? m_reportedUser : m_stateOwner;
    if (known && *known != uid)
        ++m_userEpoch;
    m_reportedUser = uid;
    co_await m_syncGate.acquire();
    struct Release {
        MarzbanService *self;
        ~Release() { self->m_syncGate.release(self); }
    } release{this};
    if (m_reportedUser && *m_reportedUser == uid)
        m_reportedUser.reset();
    co_await adoptUser(std::move(uid), true);
}

QCoro::Task<QString> MarzbanService::username()
{
    std::optional<QString> uid;
    bool uidKnown = true;
    try {
        uid = co_await userId();
    } catch (const std::exception &) {
        uidKnown = false;
    }
    if (uidKnown)
        co_await adoptUser(uid, false);
    if (m_cachedUsername)
        co_return QString(*m_cachedUsername);

    if (uidKnown && uid) {
        QString text;
        for (const QChar c : *uid) {
            if ((c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
                (c >= QLatin1Char('0') && c <= QLatin1Char('9')))
                text += c.toLower();
        }
        const QString name = QStringLiteral("u") + text.left(12);
        m_cachedUsername = name;
        co_return name;
    }

    const QString key = QString::fromLatin1(kUsernameKey);
    std::optional<QString> stored = co_await m_store->read(key);
    if (!stored) {
        const QString made = QStringLiteral("u") + QUuid::createUuid().toString(QUuid::WithoutBraces).left(8).toLower();
        co_await m_store->write(key, made);
        stored = made;
    }
    m_cachedUsername = stored;
    co_return QString(*stored);
}

QCoro::Task<std::optional<QString>> MarzbanService::cachedLink()
{
    const QString key = QString::fromLatin1(kLinkKey);
    co_return co_await m_store->read(key);
}

QCoro::Task<> MarzbanService::saveLink(QString link)
{
    // A panel's links are a few hundred characters; one of megabytes would bloat the
    // settings file and be read back at every start. The link itself is not logged.
    if (link.size() > kMaxStoredLinkLength) {
        log(QStringLiteral("Connection link of %1 characters not stored (the limit is %2)")
                .arg(link.size())
                .arg(kMaxStoredLinkLength));
        co_return;
    }
    const QString key = QString::fromLatin1(kLinkKey);
    co_await m_store->write(key, link);
}

QCoro::Task<> MarzbanService::setLinkIndex(int index)
{
    m_currentLinkIndex = index;
    const QString key = QString::fromLatin1(kLinkIndexKey);
    const QString value = QString::number(index);
    co_await m_store->write(key, value);
    Q_EMIT changed();
}

QCoro::Task<> MarzbanService::fetchServerLoads()
{
    const int count = int(m_servers.size());
    for (int i = 0; i < count; ++i) {
        bool failed = false;
        QJsonValue load;
        try {
            QJsonObject args;
            args.insert(QStringLiteral("serverIndex"), i);
            const QString function = QStringLiteral("getMarzbanServerLoad");
            const QJsonObject result = co_await m_dio->callFunction(function, args);
            load = result.value(QStringLiteral("load"));
        } catch (const std::exception &) {
            failed = true; // AppDio has logged it
        }
        if (failed) {
            m_serverLoads.insert(i, -1);
            continue;
        }
        bool ok = false;
        qint64 value = 0;
        if (isInteger(load)) {
            value = load.toInteger();
            ok = true;
        } else if (load.isString()) {
            value = load.toString().toLongLong(&ok, 10);
        }
        // A load below 0 or beyond what an int holds is no figure: "unknown", not a wrapped one.
        if (ok)
            m_serverLoads.insert(i, value >= 0 && value <= std::numeric_limits<int>::max() ? int(value) : -1);
    }
    Q_EMIT changed();
}

QCoro::Task<MarzbanService::Premium> MarzbanService::checkPremium(QString uid, std::optional<QString> idToken)
{
    const timing::Step step("premium check");
    bool premium = false;
    bool answered = false; // some read told us the user's state
    const QDateTime now = QDateTime::currentDateTimeUtc();
    try {
        if (m_accounts && m_accounts->currentUser() && m_database) {
            try {
                const QStringList path{QStringLiteral("users"), uid};
                const std::optional<fs::Document> doc = co_await m_database->get(path);
                answered = true;
                if (doc && doc->hasFields()) {
                    const fs::Fields f = doc->fields();
                    if (f.boolean(QStringLiteral("isPremium")).value_or(false)) {
                        if (!f.has(QStringLiteral("premiumUntil"))) {
                            premium = true;
                        } else {
                            const std::optional<QDateTime> until = f.timestamp(QStringLiteral("premiumUntil"));
                            premium = until && *until > now;
                        }
                    }
                }
            } catch (const std::exception &e) {
                log(QStringLiteral("Plugin check failed, falling back to REST: ") + errorText(e));
            }
        }
        if (!premium && idToken) {
            try {
                // The user's ID token goes over the backend client, never the panel one.
                // Kept: its connection stays open between the synchronisations.
                if (!m_backendClient)
                    m_backendClient = AppDio::createFresh(this);
                const FirestoreRest rest(m_config);
                const QStringList path{QStringLiteral("users"), uid};
                const std::optional<fs::Document> doc = co_await rest.get(*m_backendClient, path, *idToken);
                answered = true;
                if (doc && doc->hasFields()) {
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
            } catch (const HttpFailure &f) {
                // A missing user document is an answer: no premium.
                if (f.status() == 404)
                    answered = true;
                log(QStringLiteral("REST premium check error: ") + f.text());
            } catch (const std::exception &e) {
                log(QStringLiteral("REST premium check error: ") + errorText(e));
            }
        }
    } catch (const std::exception &e) {
        log(QStringLiteral("Premium check error: ") + errorText(e));
    }
    if (premium)
        co_return Premium::Yes;
    co_return answered ? Premium::No : Premium::Unknown;
}

namespace {

// Adds one panel account to the totals, member by member: a member of the wrong kind
// fails here, and what was added before it stays.
void readAccount(const QJsonValue &value, QStringList &links, qint64 &usedTraffic, QString &status, bool lowerStatus)
{
    if (!value.isObject())
        throw AppException(QStringLiteral("the panel account is not an object but ") + kindOf(value));
    const QJsonObject account = value.toObject();
    const QJsonValue l = account.value(QStringLiteral("links"));
    if (!l.isUndefined() && !l.isNull()) {
        if (!l.isArray())
            throw AppException(QStringLiteral("\"links\" is not a list"));
        QStringList items;
        for (const QJsonValue &item : l.toArray()) {
            if (!item.isString())
                throw AppException(QStringLiteral("a link is not a text"));
            items << item.toString();
        }
        links += items;
    }
    const QJsonValue used = account.value(QStringLiteral("used_traffic"));
    if (!used.isUndefined() && !used.isNull()) {
        if (!isInteger(used))
            throw AppException(QStringLiteral("\"used_traffic\" is not an integer"));
        // A negative count is no traffic (it would take traffic of the other panels off),
        // and the sum stops at the largest count rather than wrapping round to below the limit.
        const qint64 bytes = qMax<qint64>(0, used.toInteger());
        usedTraffic = bytes > std::numeric_limits<qint64>::max() - usedTraffic ? std::numeric_limits<qint64>::max()
                                                                              : usedTraffic + bytes;
    }
    const QJsonValue limit = account.value(QStringLiteral("data_limit"));
    if (!limit.isUndefined() && !limit.isNull() && !isInteger(limit))
        throw AppException(QStringLiteral("\"data_limit\" is not an integer"));
    const QJsonValue s = account.value(QStringLiteral("status"));
    if (!s.isUndefined() && !s.isNull() && !s.isString())
        throw AppException(QStringLiteral("\"status\" is not a text"));
    const QString text = s.isString() ? s.toString() : QStringLiteral("active");
    status = lowerStatus ? text.toLower() : text;
}

} // namespace

QCoro::Task<QJsonObject> MarzbanService::syncRemnawaveUser(int index, qint64 limit, QString name)
{
    try {
        QJsonObject args;
        args.insert(QStringLiteral("serverIndex"), index);
        args.insert(QStringLiteral("username"), name);
        args.insert(QStringLiteral("trafficLimitBytes"), limit);
        const QString function = QStringLiteral("syncRemnawaveUser");
        co_return co_await m_dio->callFunction(function, args);
    } catch (const std::exception &e) {
        log(QStringLiteral("Remnawave sync error for ") + name + QStringLiteral(": ") + errorText(e));
    }
    co_return QJsonObject();
}

QCoro::Task<std::optional<MarzbanService::PanelAnswer>>
MarzbanService::getAccount(MarzbanServerConfig panel, QString name, QString token, std::optional<HttpFailure> *failure)
{
    try {
        const QUrl url(panel.url + QStringLiteral("/api/user/") + encodedPathSegment(name));
        const auto headers = auth(token);
        HttpResponse response = co_await panelClient(url).get(url, headers);
        PanelAnswer answer{std::move(response), token};
        co_return answer;
    } catch (const HttpFailure &f) {
        *failure = f;
    } catch (const std::exception &e) {
        log(panel.name + QStringLiteral(" unexpected error: ") + errorText(e));
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<MarzbanService::PanelAnswer>>
MarzbanService::attemptSync(MarzbanServerConfig panel, int index, QString name, QByteArray creationBody, QString token,
                            bool isRetry)
{
    std::optional<HttpFailure> failure;
    std::optional<PanelAnswer> read = co_await getAccount(panel, name, token, &failure);
    if (read || !failure)
        co_return read;

    if (failure->hasResponse() && failure->status() == 401 && !isRetry) {
        log(QStringLiteral("401 Unauthorized for ") + panel.name + QStringLiteral(", refreshing token..."));
        const QString fresh = co_await refreshToken(index);
        if (!fresh.isEmpty())
            co_return co_await attemptSync(panel, index, name, creationBody, fresh, true);
    } else if (failure->hasResponse() && failure->status() == 404) {
        log(QStringLiteral("Creating user ") + name + QStringLiteral(" on ") + panel.name);
        bool exists = false;
        try {
            const QUrl url(panel.url + QStringLiteral("/api/user"));
            auto headers = auth(token);
            headers.emplaceBack(QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json"));
            const HttpRequest request{QByteArrayLiteral("POST"), url, headers, creationBody};
            HttpResponse response = co_await panelClient(url).send(request);
            PanelAnswer answer{std::move(response), token};
            co_return answer;
        } catch (const HttpFailure &f) {
            // Another device of the same user created it in the meantime.
            exists = f.hasResponse() && f.status() == 409;
            log(QStringLiteral("Failed to create user on ") + panel.name + QStringLiteral(": ") + panelFailureText(f));
        } catch (const std::exception &e) {
            log(QStringLiteral("Failed to create user on ") + panel.name + QStringLiteral(": ") + errorText(e));
        }
        if (!exists)
            co_return std::nullopt;
        log(QStringLiteral("User ") + name + QStringLiteral(" exists on ") + panel.name + QStringLiteral(", reading it again"));
        failure.reset();
        read = co_await getAccount(panel, name, token, &failure);
        if (read || !failure)
            co_return read;
    }
    log(panel.name + QStringLiteral(" API error (") + httpStatusText(*failure) + QStringLiteral("): ") +
        panelFailureText(*failure));
    co_return std::nullopt;
}

QCoro::Task<> MarzbanService::syncMarzbanPanel(MarzbanServerConfig panel, int index, QString name, Premium premium,
                                               std::optional<qint64> limit, Totals *totals)
{
    const QString token = co_await adminToken(index);
    if (token.isEmpty()) {
        log(QStringLiteral("Skipping ") + panel.name + QStringLiteral(" - No admin token"));
        co_return;
    }

    // Members in the order the panel's documentation gives them; null: no limit.
    const QByteArray creationBody = JsonValue::object({
        {QStringLiteral("username"), name},
        {QStringLiteral("proxies"), JsonValue::object({{QStringLiteral("vless"), JsonValue::object()}})},
        {QStringLiteral("inbounds"), JsonValue::object({{QStringLiteral("vless"), JsonValue::stringArray(panel.inbounds)}})},
        {QStringLiteral("data_limit"), limit ? JsonValue(*limit) : JsonValue()},
        {QStringLiteral("status"), QStringLiteral("active")},
    }).toJson();

    const std::optional<PanelAnswer> answer = co_await attemptSync(panel, index, name, creationBody, token, false);
    if (!answer || answer->response.data.isUndefined())
        co_return;
    const QJsonValue body = answer->response.data;
    if (!body.isObject()) {
        log(QStringLiteral("Unexpected response data type for ") + panel.name + QStringLiteral(": ") + kindOf(body));
        co_return;
    }
    const QJsonObject data = body.toObject();

    bool needsUpdate = false;
    if (answer->response.status == 200) {
        const QJsonValue current = data.value(QStringLiteral("data_limit"));
        if (premium == Premium::Yes) {
            needsUpdate = !isUnlimited(current) || data.value(QStringLiteral("status")).toString() != QLatin1String("active");
        } else {
            needsUpdate = !(isInteger(current) && current.toInteger() == *limit);
            if (needsUpdate && premium == Premium::Unknown && lowersLimit(current, *limit)) {
                // A paying user whose state could not be read keeps what the panel gives.
                log(QStringLiteral("Not lowering the limit of ") + name + QStringLiteral(" on ") + panel.name +
                    QStringLiteral(": premium state unknown"));
                needsUpdate = false;
            }
        }
    }

    if (needsUpdate) {
        const bool isPremium = premium == Premium::Yes;
        log(QStringLiteral("Updating user ") + name + QStringLiteral(" on ") + panel.name + QStringLiteral(" (hasPremium: ") +
            (isPremium ? QStringLiteral("true") : QStringLiteral("false")) + QStringLiteral(")"));
        const QString userPath = panel.url + QStringLiteral("/api/user/") + encodedPathSegment(name);
        if (isPremium) {
            try {
                const QUrl url(userPath + QStringLiteral("/reset"));
                const HttpRequest request{QByteArrayLiteral("POST"), url, auth(answer->token), QByteArray()};
                co_await panelClient(url).send(request);
            } catch (const std::exception &) {
                // The reset only clears the used traffic; the update below is what counts.
            }
        }
        // 0, not null: a panel reads null as "leave the limit as it is".
        QJsonObject update;
        update.insert(QStringLiteral("data_limit"), isPremium ? qint64(0) : *limit);
        // A free user's new limit must not revive an account the administrator disabled
        // or one whose time ran out: "active" goes only to an account that is active or
        // limited (the panel then decides between the two from the limit), and the
        // answer carries what the panel holds.
        const QString current = data.value(QStringLiteral("status")).toString();
        if (isPremium || current == QLatin1String("active") || current == QLatin1String("limited"))
            update.insert(QStringLiteral("status"), QStringLiteral("active"));
        // A past expiry would turn the account "expired" again at the panel's next review.
        if (isPremium && expiryPassed(data.value(QStringLiteral("expire"))))
            update.insert(QStringLiteral("expire"), qint64(0));
        std::optional<HttpResponse> updated;
        try {
            const QUrl url(userPath);
            const auto headers = auth(answer->token);
            const QByteArray method = QByteArrayLiteral("PUT");
            HttpResponse response = co_await panelClient(url).sendJson(method, url, update, headers);
            updated = std::move(response);
        } catch (const std::exception &e) {
            log(QStringLiteral("Failed to update user ") + name + QStringLiteral(": ") + panelFailureText(e));
        }
        if (updated && updated->status == 200) {
            // All of the answer or nothing of it.
            QStringList links = totals->links;
            qint64 used = totals->usedTraffic;
            QString status = totals->status;
            try {
                readAccount(updated->data, links, used, status, false);
                totals->links = links;
                totals->usedTraffic = used;
                totals->status = status;
                co_return;
            } catch (const std::exception &e) {
                log(QStringLiteral("Failed to update user ") + name + QStringLiteral(": ") + errorText(e));
            }
        }
    }
    readAccount(data, totals->links, totals->usedTraffic, totals->status, false);
}

QCoro::Task<MarzbanUser> MarzbanService::syncUser(bool hasPremium, std::optional<qint64> freeLimitOverride)
{
    const timing::Step step("panel sync");
    co_await m_syncGate.acquire();
    struct Release {
        MarzbanService *self;
        ~Release() { self->m_syncGate.release(self); }
    } release{this};
    co_return co_await runSync(hasPremium, freeLimitOverride);
}

QCoro::Task<MarzbanUser> MarzbanService::runSync(bool hasPremium, std::optional<qint64> freeLimitOverride)
{
    co_await init();
    const QString name = co_await username();
    const std::optional<QString> uid = co_await userId();
    const std::optional<QString> idToken = co_await getIdToken();

    Premium premium = hasPremium ? Premium::Yes : Premium::No;
    if (uid && !hasPremium)
        premium = co_await checkPremium(*uid, idToken);
    if (premium == Premium::Unknown)
        log(QStringLiteral("Premium state unknown, no limit will be lowered"));
    const std::optional<qint64> limit =
        premium == Premium::Yes ? std::nullopt : std::optional<qint64>(freeLimitOverride.value_or(kDefaultFreeLimit));

    Totals totals;
    // A list that arrives during the run applies to the next one.
    const QList<MarzbanServerConfig> panels = m_servers;
    for (int i = 0; i < panels.size(); ++i) {
        const MarzbanServerConfig &panel = panels.at(i);
        // Whichever way this panel's turn ends, the links it added are its own.
        struct TagLinks {
            Totals &totals;
            int panel;
            ~TagLinks()
            {
                while (totals.linkPanels.size() < totals.links.size())
                    totals.linkPanels.append(panel);
            }
        } tag{totals, i};
        log(QStringLiteral("Syncing server ") + panel.name + QStringLiteral(" (User: ") + name + QStringLiteral(")..."));
        try {
            if (panel.panel == PanelType::remnawave) {
                if (premium == Premium::Unknown) {
                    // The backend sets the limit we send; without the premium state it could lower one.
                    log(QStringLiteral("Skipping ") + panel.name + QStringLiteral(" - premium state unknown"));
                    continue;
                }
                const qint64 sent = limit.value_or(0);
                const QJsonObject result = co_await syncRemnawaveUser(i, sent, name);
                readAccount(result, totals.links, totals.usedTraffic, totals.status, true);
                continue;
            }
            co_await syncMarzbanPanel(panel, i, name, premium, limit, &totals);
        } catch (const std::exception &e) {
            log(QStringLiteral("Error with ") + panel.name + QStringLiteral(": ") + errorText(e));
        }
    }

    // The account may have changed while the panels answered: this result is then the
    // previous user's and must not land for the new one.
    const std::optional<QString> uidNow = co_await userId();
    if (uidNow != uid || (m_reportedUser && *m_reportedUser != uid)) {
        ++m_userEpoch;
        log(QStringLiteral("The user changed during the synchronisation, its result is dropped"));
        throw AppException(QStringLiteral("The user changed during the synchronisation"));
    }

    MarzbanUser user;
    user.status = totals.status;
    user.links = totals.links;
    user.linkPanels = totals.linkPanels;
    user.usedTraffic = totals.usedTraffic;
    m_lastUser = user;
    Q_EMIT changed();
    co_return user;
}

} // namespace kivo

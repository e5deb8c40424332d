#include "services/panel_sync.h"

#include "core/async.h"
#include "core/failures.h"
#include "engine/ordered_json.h"
#include "services/admin_tokens.h"
#include "services/app_dio.h"
#include "services/panel_log.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>

#include <limits>
#include <utility>

namespace kivo {

namespace {

using panel::log;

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

QList<QPair<QByteArray, QByteArray>> auth(const QString &token)
{
    return {bearerHeader(token)};
}

// The sum stops at the largest count rather than wrapping round to below the limit.
qint64 addTraffic(qint64 total, qint64 bytes)
{
    return bytes > std::numeric_limits<qint64>::max() - total ? std::numeric_limits<qint64>::max() : total + bytes;
}

// Adds one panel account to the share, member by member: a member of the wrong kind
// fails here, and what was added before it stays.
void readAccount(const QJsonValue &value, PanelShare &share, bool lowerStatus)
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
        share.links += items;
    }
    const QJsonValue used = account.value(QStringLiteral("used_traffic"));
    if (!used.isUndefined() && !used.isNull()) {
        if (!isInteger(used))
            throw AppException(QStringLiteral("\"used_traffic\" is not an integer"));
        // A negative count is no traffic (it would take traffic of the other panels off).
        share.usedTraffic = addTraffic(share.usedTraffic, qMax<qint64>(0, used.toInteger()));
    }
    const QJsonValue limit = account.value(QStringLiteral("data_limit"));
    if (!limit.isUndefined() && !limit.isNull() && !isInteger(limit))
        throw AppException(QStringLiteral("\"data_limit\" is not an integer"));
    const QJsonValue s = account.value(QStringLiteral("status"));
    if (!s.isUndefined() && !s.isNull() && !s.isString())
        throw AppException(QStringLiteral("\"status\" is not a text"));
    const QString text = s.isString() ? s.toString() : QStringLiteral("active");
    share.status = lowerStatus ? text.toLower() : text;
}

// Which panel an address names: entries with the same one share the user's account.
QString addressKey(const QString &url)
{
    QUrl u(url);
    u.setHost(u.host().toLower());
    u.setPort(u.port(u.scheme() == QLatin1String("https") ? 443 : 80));
    return u.adjusted(QUrl::StripTrailingSlash | QUrl::NormalizePathSegments).toString();
}

// The account to create: members in the order the panel's documentation gives them;
// a null limit: none.
QByteArray creationBodyOf(const MarzbanServerConfig &panel, const QString &name, std::optional<qint64> limit)
{
    return JsonValue::object({
        {QStringLiteral("username"), name},
        {QStringLiteral("proxies"), JsonValue::object({{QStringLiteral("vless"), JsonValue::object()}})},
        {QStringLiteral("inbounds"), JsonValue::object({{QStringLiteral("vless"), JsonValue::stringArray(panel.inbounds)}})},
        {QStringLiteral("data_limit"), limit ? JsonValue(*limit) : JsonValue()},
        {QStringLiteral("status"), QStringLiteral("active")},
    }).toJson();
}

} // namespace

void addShare(MarzbanUser &user, const PanelShare &share, int index)
{
    user.links += share.links;
    for (qsizetype i = 0; i < share.links.size(); ++i)
        user.linkPanels.append(index);
    user.usedTraffic = addTraffic(user.usedTraffic, share.usedTraffic);
    if (share.status)
        user.status = *share.status;
}

PanelSync::PanelSync(const AppConfig &config, AppDio *dio, AdminTokens *tokens, QObject *parent)
    : QObject(parent), m_dio(dio), m_tokens(tokens), m_clients(config, this)
{
}

PanelSync::~PanelSync() = default;

void PanelSync::warmUp(const QList<MarzbanServerConfig> &panels)
{
    for (const MarzbanServerConfig &panel : panels) {
        if (panel.panel == PanelType::remnawave)
            continue;
        const QUrl url(panel.url);
        if (url.isValid() && !url.host().isEmpty())
            m_clients.forUrl(url).openConnection(url);
    }
}

// Arguments of co_await expressions are named locals throughout: GCC 12 mishandles
// temporaries there (double destruction, rejected literals).
QCoro::Task<PanelShare> PanelSync::sync(MarzbanServerConfig panel, int index, QString name,
                                        SharedResult<PanelTerms> terms)
{
    PanelShare share;
    log(QStringLiteral("Syncing server ") + panel.name + QStringLiteral(" (User: ") + name + QStringLiteral(")..."));
    try {
        if (panel.panel == PanelType::remnawave) {
            const std::optional<PanelTerms> known = co_await termsOf(terms);
            if (!known)
                co_return share;
            if (known->premium == PremiumVerdict::Unknown) {
                // The backend sets the limit we send; without the premium state it could lower one.
                log(QStringLiteral("Skipping ") + panel.name + QStringLiteral(" - premium state unknown"));
                co_return share;
            }
            const qint64 sent = known->limit.value_or(0);
            const QJsonObject result = co_await syncRemnawaveUser(index, sent, name);
            readAccount(result, share, true);
            co_return share;
        }
        co_await syncMarzbanPanel(panel, index, name, terms, &share);
    } catch (const std::exception &e) {
        log(QStringLiteral("Error with ") + panel.name + QStringLiteral(": ") + errorText(e));
    }
    co_return share;
}

QCoro::Task<QList<PanelShare>> PanelSync::syncAll(QList<MarzbanServerConfig> panels, QString name,
                                                  SharedResult<PanelTerms> terms)
{
    // One lane per panel address; a Remnawave entry is a server of its own at the backend.
    QList<QString> keys;
    QList<QList<int>> lanes;
    for (int i = 0; i < panels.size(); ++i) {
        const MarzbanServerConfig &panel = panels.at(i);
        const QString key = panel.panel == PanelType::remnawave ? QString() : addressKey(panel.url);
        const qsizetype at = key.isEmpty() ? -1 : keys.indexOf(key);
        if (at >= 0) {
            lanes[at].append(i);
        } else {
            keys.append(key);
            lanes.append(QList<int>{i});
        }
    }
    std::vector<QCoro::Task<QList<PanelShare>>> running;
    running.reserve(size_t(lanes.size()));
    for (const QList<int> &lane : std::as_const(lanes))
        running.push_back(syncInTurn(panels, lane, name, terms));

    QList<PanelShare> shares(panels.size());
    for (size_t l = 0; l < running.size(); ++l) {
        const QList<PanelShare> ended = co_await running[l];
        const QList<int> &lane = lanes.at(qsizetype(l));
        for (qsizetype k = 0; k < lane.size(); ++k)
            shares[lane.at(k)] = ended.at(k);
    }
    co_return shares;
}

QCoro::Task<QList<PanelShare>> PanelSync::syncInTurn(QList<MarzbanServerConfig> panels, QList<int> indexes,
                                                     QString name, SharedResult<PanelTerms> terms)
{
    QList<PanelShare> shares;
    for (const int i : std::as_const(indexes)) {
        const MarzbanServerConfig panel = panels.at(i);
        const PanelShare share = co_await sync(panel, i, name, terms);
        shares.append(share);
    }
    co_return shares;
}

QCoro::Task<std::optional<PanelTerms>> PanelSync::termsOf(SharedResult<PanelTerms> terms)
{
    try {
        co_return co_await terms.wait(this);
    } catch (const std::exception &) {
        // The run fails with it.
    }
    co_return std::nullopt;
}

QCoro::Task<QJsonObject> PanelSync::syncRemnawaveUser(int index, qint64 limit, QString name)
{
    try {
        QJsonObject args;
        args.insert(QStringLiteral("serverIndex"), index);
        args.insert(QStringLiteral("username"), name);
        args.insert(QStringLiteral("trafficLimitBytes"), limit);
        const QString function = QStringLiteral("syncRemnawaveUser");
        co_return co_await owned(this, m_dio->callFunction(function, args));
    } catch (const std::exception &e) {
        log(QStringLiteral("Remnawave sync error for ") + name + QStringLiteral(": ") + errorText(e));
    }
    co_return QJsonObject();
}

QCoro::Task<std::optional<PanelSync::PanelAnswer>>
PanelSync::getAccount(MarzbanServerConfig panel, QString name, QString token, std::optional<HttpFailure> *failure)
{
    try {
        const QUrl url(panel.url + QStringLiteral("/api/user/") + encodedPathSegment(name));
        const auto headers = auth(token);
        HttpResponse response = co_await m_clients.forUrl(url).get(url, headers);
        PanelAnswer answer{std::move(response), token};
        co_return answer;
    } catch (const HttpFailure &f) {
        *failure = f;
    } catch (const std::exception &e) {
        log(panel.name + QStringLiteral(" unexpected error: ") + errorText(e));
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<PanelSync::PanelAnswer>>
PanelSync::attemptSync(MarzbanServerConfig panel, int index, QString name, SharedResult<PanelTerms> terms,
                       QString token, bool isRetry)
{
    std::optional<HttpFailure> failure;
    std::optional<PanelAnswer> read = co_await getAccount(panel, name, token, &failure);
    if (read || !failure)
        co_return read;

    if (failure->hasResponse() && failure->status() == 401 && !isRetry) {
        log(QStringLiteral("401 Unauthorized for ") + panel.name + QStringLiteral(", refreshing token..."));
        const QString fresh = co_await m_tokens->refresh(index);
        if (!fresh.isEmpty())
            co_return co_await attemptSync(panel, index, name, terms, fresh, true);
    } else if (failure->hasResponse() && failure->status() == 404) {
        const std::optional<PanelTerms> known = co_await termsOf(terms);
        if (!known)
            co_return std::nullopt;
        const QByteArray creationBody = creationBodyOf(panel, name, known->limit);
        log(QStringLiteral("Creating user ") + name + QStringLiteral(" on ") + panel.name);
        bool exists = false;
        try {
            const QUrl url(panel.url + QStringLiteral("/api/user"));
            auto headers = auth(token);
            headers.emplaceBack(QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json"));
            const HttpRequest request{QByteArrayLiteral("POST"), url, headers, creationBody};
            HttpResponse response = co_await m_clients.forUrl(url).send(request);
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

QCoro::Task<> PanelSync::syncMarzbanPanel(MarzbanServerConfig panel, int index, QString name,
                                          SharedResult<PanelTerms> terms, PanelShare *share)
{
    const QString token = co_await m_tokens->token(index);
    if (token.isEmpty()) {
        log(QStringLiteral("Skipping ") + panel.name + QStringLiteral(" - No admin token"));
        co_return;
    }

    const std::optional<PanelAnswer> answer = co_await attemptSync(panel, index, name, terms, token, false);
    if (!answer || answer->response.data.isUndefined())
        co_return;
    const QJsonValue body = answer->response.data;
    if (!body.isObject()) {
        log(QStringLiteral("Unexpected response data type for ") + panel.name + QStringLiteral(": ") + kindOf(body));
        co_return;
    }
    const QJsonObject data = body.toObject();

    const std::optional<PanelTerms> known = co_await termsOf(terms);
    if (!known)
        co_return;
    const PremiumVerdict premium = known->premium;
    const std::optional<qint64> limit = known->limit;
    bool needsUpdate = false;
    if (answer->response.status == 200) {
        const QJsonValue current = data.value(QStringLiteral("data_limit"));
        if (premium == PremiumVerdict::Yes) {
            needsUpdate = !isUnlimited(current) || data.value(QStringLiteral("status")).toString() != QLatin1String("active");
        } else {
            needsUpdate = !(isInteger(current) && current.toInteger() == *limit);
            if (needsUpdate && premium == PremiumVerdict::Unknown && lowersLimit(current, *limit)) {
                // A paying user whose state could not be read keeps what the panel gives.
                log(QStringLiteral("Not lowering the limit of ") + name + QStringLiteral(" on ") + panel.name +
                    QStringLiteral(": premium state unknown"));
                needsUpdate = false;
            }
        }
    }

    if (needsUpdate) {
        const bool isPremium = premium == PremiumVerdict::Yes;
        log(QStringLiteral("Updating user ") + name + QStringLiteral(" on ") + panel.name + QStringLiteral(" (hasPremium: ") +
            (isPremium ? QStringLiteral("true") : QStringLiteral("false")) + QStringLiteral(")"));
        const QString userPath = panel.url + QStringLiteral("/api/user/") + encodedPathSegment(name);
        if (isPremium) {
            try {
                const QUrl url(userPath + QStringLiteral("/reset"));
                const HttpRequest request{QByteArrayLiteral("POST"), url, auth(answer->token), QByteArray()};
                co_await m_clients.forUrl(url).send(request);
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
            HttpResponse response = co_await m_clients.forUrl(url).sendJson(method, url, update, headers);
            updated = std::move(response);
        } catch (const std::exception &e) {
            log(QStringLiteral("Failed to update user ") + name + QStringLiteral(": ") + panelFailureText(e));
        }
        if (updated && updated->status == 200) {
            // All of the answer or nothing of it.
            PanelShare read = *share;
            try {
                readAccount(updated->data, read, false);
                *share = std::move(read);
                co_return;
            } catch (const std::exception &e) {
                log(QStringLiteral("Failed to update user ") + name + QStringLiteral(": ") + errorText(e));
            }
        }
    }
    readAccount(data, *share, false);
}

} // namespace kivo

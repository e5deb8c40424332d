/*
 * Fetches the operators' public configuration through a backend function call and keeps it in a
 * JSON object, leaving out the keys that must never be stored. It also turns the panel list inside
 * that object into server entries and announces them through serversUpdated. init() must succeed
 * once before the re-fetch timer exists; each tick then merges a new answer over what is held.
 * Getters read the held object and fall back to fixed defaults when a key is missing or of the
 * wrong kind.
 */
#include "services/remote_config_service.h"

#include "core/async.h"
#include "core/failures.h"
#include "core/log.h"
#include "services/app_dio.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QVariant>

#include <cmath>

namespace kivo {

namespace {

bool isWholeNumber(const QJsonValue &v)
{
    // Parsed JSON keeps whole numbers as integers; 20.5 stays a double.
    return v.isDouble() && v.toVariant().typeId() == QMetaType::LongLong;
}

// The text form of a JSON value, as the app shows values it did not expect.
QString textForm(const QJsonValue &v)
{
    // Null and undefined fall to the empty default, though textOr answers those with its own
    // fallback first.
    switch (v.type()) {
    case QJsonValue::String:
        return v.toString();
    case QJsonValue::Bool:
        return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Double: {
        if (isWholeNumber(v))
            return QString::number(v.toInteger());
        const double d = v.toDouble();
        QString s = QString::number(d, 'g', QLocale::FloatingPointShortest);
        // A whole value kept as a double gets a trailing .0 so it still reads as one: 3.0 gives
        // "3", then "3.0", while 1e+20 keeps its exponent form untouched.
        if (std::isfinite(d) && d == std::floor(d) && !s.contains(QLatin1Char('e')))
            s += QStringLiteral(".0");
        return s;
    }
    case QJsonValue::Array:
        return QString::fromUtf8(QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact));
    case QJsonValue::Object:
        return QString::fromUtf8(QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact));
    default:
        return QString();
    }
}

} // namespace

RemoteConfigService::RemoteConfigService(AppDio *dio, QObject *parent, std::chrono::milliseconds refreshPeriod)
    : QObject(parent), m_dio(dio), m_refreshPeriod(refreshPeriod)
{
}

RemoteConfigService::~RemoteConfigService() = default;

const QStringList &RemoteConfigService::neverStoredKeys()
{
    static const QStringList keys{QStringLiteral("platega_secret"),   QStringLiteral("platega_api_key"),
                                  QStringLiteral("platega_merchant_id"), QStringLiteral("yoomoney_token"),
                                  QStringLiteral("yoomoney_wallet"),  QStringLiteral("ton_wallet")};
    return keys;
}

QCoro::Task<bool> RemoteConfigService::init()
{
    // Once loaded, later calls answer true without fetching; re-fetching is the timer's job.
    if (m_isInitialized)
        co_return true;
    Log::line(QStringLiteral("RemoteConfigService: Initializing..."));
    co_await initREST();
    if (m_isInitialized) {
        // Any timer already made is stopped and released first, so only one drives the re-fetches.
        if (m_refreshTimer) {
            m_refreshTimer->stop();
            m_refreshTimer->deleteLater();
        }
        m_refreshTimer = new QTimer(this);
        m_refreshTimer->setInterval(m_refreshPeriod);
        // Each timeout spawns its own re-fetch, so a slow one may still run when the next tick
        // starts another.
        connect(m_refreshTimer, &QTimer::timeout, this,
                [this] { spawn(this, [this] { return refreshTick(); }, QStringLiteral("RemoteConfigService")); });
        m_refreshTimer->start();
    }
    co_return std::as_const(m_isInitialized);
}

void RemoteConfigService::dispose()
{
    if (m_refreshTimer) {
        m_refreshTimer->stop();
        m_refreshTimer->deleteLater();
        m_refreshTimer = nullptr;
    }
    // Cuts every connection from this object's signals, so changed() and serversUpdated() reach no
    // receiver after disposal.
    disconnect(this, nullptr, nullptr, nullptr);
}

// Failures are only logged inside initREST; the held configuration and servers stay as they were.
QCoro::Task<> RemoteConfigService::refreshTick()
{
    co_await initREST();
}

QCoro::Task<bool> RemoteConfigService::initREST()
{
    try {
        const QString name = QStringLiteral("getPublicConfig");
        // A re-fetch may still be under way when the service goes away: the wait is its own.
        const QJsonObject result = co_await owned(this, m_dio->callFunction(name, QJsonObject()));
        // An empty answer counts as a failed fetch and leaves everything as held.
        if (result.isEmpty())
            co_return false;
        mergePublicConfig(result);
        // Runs before the flag and changed(): a bad panel list is logged, and the configuration
        // still counts as loaded.
        safeUpdateServers();
        m_isInitialized = true;
        Q_EMIT changed();
        co_return true;
    } catch (const std::exception &e) {
        // The error's text only: the answer itself may hold keys that must never be shown.
        Log::line(QStringLiteral("RemoteConfigService: Public config function failed: ") + errorText(e));
        co_return false;
    }
}

void RemoteConfigService::mergePublicConfig(const QJsonObject &result)
{
    // Insert overwrites matching keys but removes none, so a key a newer answer drops keeps its
    // last value.
    for (auto it = result.begin(); it != result.end(); ++it) {
        if (neverStoredKeys().contains(it.key()))
            continue;
        m_config.insert(it.key(), it.value());
    }
}

void RemoteConfigService::safeUpdateServers()
{
    try {
        updateServers();
    } catch (const std::exception &e) {
        Log::line(QStringLiteral("RemoteConfigService: Error updating servers (non-fatal): ") + errorText(e));
    }
}

void RemoteConfigService::updateServers()
{
    const QJsonValue value = m_config.value(QStringLiteral("marzban_servers"));
    // When the key is missing or null, the previous server list stays.
    if (value.isUndefined() || value.isNull()) {
        Log::line(QStringLiteral("RemoteConfig: No marzban_servers in config"));
        return;
    }
    QJsonArray list;
    if (value.isArray()) {
        list = value.toArray();
    } else {
        // The list may also arrive as a string holding JSON text; an empty string or any other
        // kind is ignored silently.
        if (!value.isString() || value.toString().isEmpty())
            return;
        QJsonParseError err{};
        const QJsonDocument doc = QJsonDocument::fromJson(value.toString().toUtf8(), &err);
        if (err.error != QJsonParseError::NoError) {
            Log::line(QStringLiteral("RemoteConfig: JSON Decode failed: ") + err.errorString() +
                      QStringLiteral(" at offset %1").arg(err.offset));
            return;
        }
        if (!doc.isArray()) {
            Log::line(QStringLiteral("RemoteConfig: JSON Decode failed: the value is not a list"));
            return;
        }
        list = doc.array();
    }
    // Built apart and assigned only after every item converts: one non-object item throws, and
    // safeUpdateServers logs it with the old list kept.
    QList<MarzbanServerConfig> servers;
    for (const QJsonValue &item : std::as_const(list)) {
        if (!item.isObject())
            throw AppException(QStringLiteral("a marzban_servers item is not an object"));
        servers << MarzbanServerConfig::fromMap(item.toObject().toVariantMap());
    }
    m_servers = servers;
    Q_EMIT serversUpdated(m_servers);
}

qint64 RemoteConfigService::intOr(const QString &key, qint64 fallback) const
{
    const QJsonValue v = m_config.value(key);
    // Worked cases: 500 or "500" give 500, while 20.5, "20.5", 3.0, booleans and missing keys give
    // the fallback.
    if (isWholeNumber(v))
        return v.toInteger();
    if (v.isString()) {
        bool ok = false;
        const qint64 n = v.toString().toLongLong(&ok);
        if (ok)
            return n;
    }
    return fallback;
}

QString RemoteConfigService::textOr(const QString &key, const QString &fallback) const
{
    const QJsonValue v = m_config.value(key);
    if (v.isUndefined() || v.isNull())
        return fallback;
    return textForm(v);
}

QStringList RemoteConfigService::textList(const QString &key) const
{
    const QJsonValue v = m_config.value(key);
    // A missing key or any non-array value gives an empty list.
    if (!v.isArray())
        return {};
    QStringList out;
    for (const QJsonValue &item : v.toArray()) {
        if (!item.isString())
            throw AppException(QStringLiteral("\"%1\" holds an item that is not a text").arg(key));
        out << item.toString();
    }
    return out;
}

QStringList RemoteConfigService::adminUids() const
{
    return textList(QStringLiteral("admins"));
}

qint64 RemoteConfigService::subscriptionPrice() const
{
    // 149 applies when the key is missing or not a whole number.
    return intOr(QStringLiteral("subscription_price"), 149);
}

qint64 RemoteConfigService::freeLimitGb() const
{
    constexpr qint64 kDefault = 10;
    const qint64 gb = intOr(QStringLiteral("free_limit_gb"), kDefault);
    // No free traffic at all is no limit to a panel (0 there means unlimited), and a
    // negative one would refuse every free user: neither is a limit the operators meant.
    return gb > 0 ? gb : kDefault;
}

QString RemoteConfigService::websiteUrl() const
{
    return textOr(QStringLiteral("website_url"), QString());
}

QString RemoteConfigService::tgChannelUrl() const
{
    return textOr(QStringLiteral("tg_channel_url"), QString());
}

QString RemoteConfigService::maintenanceMessage() const
{
    // The built-in message applies only when the key is missing or null.
    return textOr(QStringLiteral("maintenance_message"),
                  QStringLiteral("Мы проводим технические работы. Пожалуйста, зайдите позже."));
}

bool RemoteConfigService::isMaintenance() const
{
    const QJsonValue v = m_config.value(QStringLiteral("is_maintenance"));
    // Accepts a boolean or the text true in any letter case, so "TRUE" gives true; numbers such as
    // 1 give false.
    if (v.isBool())
        return v.toBool();
    if (v.isString())
        return v.toString().compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
    return false;
}

QStringList RemoteConfigService::serverIps() const
{
    return textList(QStringLiteral("server_ips"));
}

} // namespace kivo

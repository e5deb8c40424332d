/*
 * Keeps each panel's admin token by panel index in three layers: an in-memory map, the settings
 * store and a backend function. token reads them in that order and falls back to refresh, which
 * puts a fresh token into both the map and the store; forgetAll clears both. Each token put into
 * the map is first registered with the log as a secret. Every awaited store or backend call is
 * wrapped with owned(this, ...).
 */
#include "services/admin_tokens.h"

#include "core/async.h"
#include "core/failures.h"
#include "core/log.h"
#include "platform/settings_store.h"
#include "services/app_dio.h"
#include "services/panel_log.h"

#include <QJsonObject>
#include <QJsonValue>

#include <utility>

namespace kivo {

namespace {
using panel::log;
} // namespace

AdminTokens::AdminTokens(SettingsStore *store, AppDio *dio, QObject *parent)
    : QObject(parent), m_store(store), m_dio(dio)
{
}

void AdminTokens::setPanels(QStringList names)
{
    m_panels = std::move(names);
    // Cached tokens are keyed by index, so they are dropped here. Stored tokens under the same
    // keys stay in the store.
    m_cache.clear();
}

QString AdminTokens::keyOf(int index)
{
    return QString::fromLatin1(kKeyPrefix) + QString::number(index);
}

QString AdminTokens::panelName(int index) const
{
    // An out-of-range index gives "Unknown", which appears only in log text.
    return index >= 0 && index < m_panels.size() ? m_panels.at(index) : QStringLiteral("Unknown");
}

// Arguments of co_await expressions are named locals throughout: GCC 12 mishandles
// temporaries there (double destruction, rejected literals).
QCoro::Task<QString> AdminTokens::token(int index)
{
    if (m_cache.contains(index))
        co_return m_cache.value(index);
    const QString key = keyOf(index);
    // Checked for presence only, so a stored empty text is cached and returned as is.
    const std::optional<QString> stored = co_await owned(this, m_store->read(key));
    if (stored) {
        Log::registerSecret(*stored);
        m_cache.insert(index, *stored);
        co_return *stored;
    }
    co_return co_await refresh(index);
}

QCoro::Task<QString> AdminTokens::refresh(int index)
{
    log(QStringLiteral("Requesting token for server %1...").arg(index));
    try {
        QJsonObject args;
        args.insert(QStringLiteral("serverIndex"), index);
        const QString function = QStringLiteral("getMarzbanToken");
        const QJsonObject result = co_await owned(this, m_dio->callFunction(function, args));
        const QJsonValue token = result.value(QStringLiteral("token"));
        if (token.isString() && !token.toString().isEmpty()) {
            const QString t = token.toString();
            Log::registerSecret(t);
            m_cache.insert(index, t);
            const QString key = keyOf(index);
            co_await owned(this, m_store->write(key, t));
            co_return t;
        }
        // A token member that is present but neither text nor null is thrown as a fault and logged
        // below. An absent, null or empty token only logs.
        if (!token.isUndefined() && !token.isNull() && !token.isString())
            throw AppException(QStringLiteral("the token is not a text"));
        log(QStringLiteral("Token is null or empty in response for server %1").arg(index));
    } catch (const std::exception &e) {
        log(QStringLiteral("Cloud function token error for ") + panelName(index) + QStringLiteral(": ") + errorText(e));
    }
    // Every failure, whether of the function call or of the store write, ends here as an empty
    // string, so refresh never passes an exception on. After a failed write the token may already
    // be cached.
    co_return QString();
}

QCoro::Task<> AdminTokens::forgetAll()
{
    m_cache.clear();
    const int count = int(m_panels.size());
    // Removes only keys 0 to count-1 of the current panel list; keys for higher indexes stay in
    // the store.
    for (int i = 0; i < count; ++i) {
        const QString key = keyOf(i);
        co_await owned(this, m_store->remove(key));
    }
}

} // namespace kivo

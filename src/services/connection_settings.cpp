/*
 * Keeps the user's connection settings in memory and mirrors each change into the settings store,
 * one key per setting. Flags are stored as the text "true" or "false", and the bypass list as one
 * string joined by commas. load() reads every key before it assigns any field. The setters assign
 * first, then write, then emit changed(), so a failed write leaves the new value in memory. Bypass
 * edits go through replaceBypassDomains, which shows the new list at once and restores the
 * previous one when the store refuses it.
 */
#include "services/connection_settings.h"

#include "core/async.h"
#include "core/failures.h"
#include "platform/settings_store.h"

#include <QRegularExpression>
#include <QUrl>

namespace kivo {

const QString &ConnectionSettings::bypassEntryRefused()
{
    static const QString text = QStringLiteral("A bypass entry must be one domain, without \",\", \";\" or spaces");
    return text;
}

// The DNS server starts at the default, so it has a value before load() runs.
ConnectionSettings::ConnectionSettings(SettingsStore *store, QString defaultDnsServer, QObject *parent)
    : QObject(parent), m_store(store), m_defaultDnsServer(std::move(defaultDnsServer)), m_dnsServer(m_defaultDnsServer)
{
}

QCoro::Task<std::optional<bool>> ConnectionSettings::storedKillSwitch()
{
    // The QPointer is read once, so the null check and the read use the same pointer.
    SettingsStore *store = m_store;
    if (store == nullptr)
        co_return std::nullopt;
    try {
        const std::optional<QString> stored = co_await owned(this, store->read(QString::fromLatin1(kKillSwitchKey)));
        // An absent key and any text other than "true" both read as false; only a thrown read
        // gives none.
        co_return stored == QStringLiteral("true");
    } catch (const std::exception &) {
        co_return std::nullopt;
    }
}

QCoro::Task<> ConnectionSettings::load()
{
    SettingsStore *store = m_store;
    // Unlike storedKillSwitch, a missing store is an error here, not an empty answer.
    if (store == nullptr)
        throw AppException(QStringLiteral("no settings store"));
    // All read first: one failed read assigns nothing. (Owned: the store may answer after
    // the settings are gone.)
    const auto read = [this, store](const char *key) { return owned(this, store->read(QString::fromLatin1(key))); };
    const auto killSwitch = co_await read(kKillSwitchKey);
    const auto autoConnect = co_await read(kAutoConnectKey);
    const auto wifi = co_await read(kWifiProtectionKey);
    const auto dns = co_await read(kDnsServerKey);
    const auto dark = co_await read(kDarkModeKey);
    const auto bypass = co_await read(kBypassDomainsKey);

    const QString yes = QStringLiteral("true");
    // Absent keys count as false, except the theme below, where no stored value keeps dark mode
    // on.
    m_killSwitch = killSwitch == yes;
    m_autoConnect = autoConnect == yes;
    m_wifiProtection = wifi == yes;
    // An absent DNS key falls back to the default given at construction.
    m_dnsServer = dns.value_or(m_defaultDnsServer);
    m_isDarkMode = !dark || *dark == yes;
    // An absent or empty list keeps the current list rather than clearing it; SkipEmptyParts drops
    // the gaps of stray commas, e.g. "a.com,,b.com" gives two entries.
    if (bypass && !bypass->isEmpty())
        m_bypassDomains = bypass->split(QLatin1Char(','), Qt::SkipEmptyParts);
}

QCoro::Task<> ConnectionSettings::setFlag(bool *field, const char *key, bool value)
{
    *field = value;
    // The field is already set when the write starts, so if the write throws, the new value stays
    // in memory and changed() is not emitted.
    co_await owned(this, m_store->write(QString::fromLatin1(key), value ? QStringLiteral("true") : QStringLiteral("false")));
    notify();
}

QCoro::Task<> ConnectionSettings::setKillSwitch(bool on)
{
    return setFlag(&m_killSwitch, kKillSwitchKey, on);
}

QCoro::Task<> ConnectionSettings::setAutoConnect(bool on)
{
    return setFlag(&m_autoConnect, kAutoConnectKey, on);
}

QCoro::Task<> ConnectionSettings::setWifiProtection(bool on)
{
    return setFlag(&m_wifiProtection, kWifiProtectionKey, on);
}

QCoro::Task<> ConnectionSettings::setTheme(bool dark)
{
    return setFlag(&m_isDarkMode, kDarkModeKey, dark);
}

QCoro::Task<> ConnectionSettings::setDnsServer(QString server)
{
    m_dnsServer = server;
    co_await owned(this, m_store->write(QString::fromLatin1(kDnsServerKey), server));
    notify();
}

QCoro::Task<> ConnectionSettings::writeBypassDomains(QStringList domains)
{
    co_await owned(this, m_store->write(QString::fromLatin1(kBypassDomainsKey), domains.join(QLatin1Char(','))));
}

QCoro::Task<> ConnectionSettings::addBypassDomain(QString text)
{
    QString d = text.trimmed().toLower();
    if (d.contains(QLatin1String("://"))) {
        const QUrl url(d);
        if (url.isValid())
            d = url.host();
    }
    // Text without a scheme, e.g. "example.com/page", is cut at its first slash to "example.com".
    const qsizetype slash = d.indexOf(QLatin1Char('/'));
    if (slash >= 0)
        d = d.left(slash);
    // The list is stored joined by "," and handed to the system proxy, which splits at
    // ";" and blanks too: such an entry would come back as other entries.
    static const QRegularExpression separator(QStringLiteral("[,;\\s]"));
    if (d.contains(separator))
        throw AppException(bypassEntryRefused());
    // Empty text and duplicates return silently, with no write and no notification.
    if (d.isEmpty() || m_bypassDomains.contains(d))
        co_return;
    // A new list: the one handed to the engine at connect time keeps its content.
    QStringList next = m_bypassDomains;
    next << d;
    co_await replaceBypassDomains(std::move(next));
}

QCoro::Task<> ConnectionSettings::removeBypassDomain(QString text)
{
    // Removal compares the text exactly as given, unlike add, which trims and lowers it.
    if (!m_bypassDomains.contains(text))
        co_return;
    QStringList next = m_bypassDomains;
    next.removeOne(text);
    co_await replaceBypassDomains(std::move(next));
}

QCoro::Task<> ConnectionSettings::replaceBypassDomains(QStringList next)
{
    // The new list is shown and notified before the write, so the view follows the edit at once.
    const QStringList previous = m_bypassDomains;
    m_bypassDomains = next;
    notify();
    try {
        co_await writeBypassDomains(next);
    } catch (...) {
        // A list the store did not keep would be gone at the next start: show what is
        // stored, unless another edit has replaced it meanwhile.
        if (m_bypassDomains == next) {
            m_bypassDomains = previous;
            notify();
        }
        throw;
    }
}

} // namespace kivo

#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <optional>

namespace kivo {

class SettingsStore;

// The user's connection settings as the store keeps them: the kill switch, auto-connect,
// Wi-Fi protection, the DNS server, the theme and the bypass-domain list.
class ConnectionSettings : public QObject {
    Q_OBJECT
public:
    static constexpr const char *kKillSwitchKey = "kill_switch";
    static constexpr const char *kAutoConnectKey = "auto_connect";
    static constexpr const char *kWifiProtectionKey = "wifi_protection";
    static constexpr const char *kDnsServerKey = "dns_server";
    static constexpr const char *kDarkModeKey = "is_dark_mode";
    static constexpr const char *kBypassDomainsKey = "bypass_domains";

    // The refusal of a bypass entry that is not one domain (a function: other files'
    // constants are made from it before main).
    static const QString &bypassEntryRefused();

    // `store` is not owned and must outlive the settings.
    ConnectionSettings(SettingsStore *store, QString defaultDnsServer, QObject *parent = nullptr);

    bool killSwitch() const { return m_killSwitch; }
    bool autoConnect() const { return m_autoConnect; }
    bool wifiProtection() const { return m_wifiProtection; }
    const QString &dnsServer() const { return m_dnsServer; }
    bool isDarkMode() const { return m_isDarkMode; }
    const QStringList &bypassDomains() const { return m_bypassDomains; }

    // Reads every key; one failed read assigns nothing. Does not notify.
    QCoro::Task<> load();
    // The kill switch as stored; none when it cannot be read.
    QCoro::Task<std::optional<bool>> storedKillSwitch();

    // Each sets its field, writes its key and then notifies; a failed write reaches the
    // caller before the notification.
    QCoro::Task<> setKillSwitch(bool on);
    QCoro::Task<> setAutoConnect(bool on);
    QCoro::Task<> setWifiProtection(bool on);
    QCoro::Task<> setTheme(bool dark);
    QCoro::Task<> setDnsServer(QString server);

    // Only the host part of `text` is kept, in lower case; an entry holding a separator
    // fails with AppException(bypassEntryRefused()). A list the store refuses is rolled back.
    QCoro::Task<> addBypassDomain(QString text);
    QCoro::Task<> removeBypassDomain(QString text);

Q_SIGNALS:
    void changed();

private:
    // Sets `*field`, one of ours, writes `key` and then notifies.
    QCoro::Task<> setFlag(bool *field, const char *key, bool value);
    QCoro::Task<> writeBypassDomains(QStringList domains);
    QCoro::Task<> replaceBypassDomains(QStringList next);
    void notify() { Q_EMIT changed(); }

    QPointer<SettingsStore> m_store;
    QString m_defaultDnsServer;
    bool m_killSwitch = false;
    bool m_autoConnect = false;
    bool m_wifiProtection = false;
    QString m_dnsServer;
    bool m_isDarkMode = true;
    QStringList m_bypassDomains;
};

} // namespace kivo

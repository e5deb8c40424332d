#pragma once

#include "models/models.h"

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QTimer>

#include <chrono>

namespace kivo {

class AppDio;

// The configuration the operators publish through the "getPublicConfig" function,
// fetched at start-up and every 300 s, with typed getters and built-in defaults.
class RemoteConfigService : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kRefreshPeriod{300 * 1000};

    explicit RemoteConfigService(AppDio *dio, QObject *parent = nullptr,
                                 std::chrono::milliseconds refreshPeriod = kRefreshPeriod);
    ~RemoteConfigService() override;

    // Whether the configuration is loaded; fetches only until the first success.
    QCoro::Task<bool> init();
    void dispose();

    const QJsonObject &config() const { return m_config; }
    const QList<MarzbanServerConfig> &servers() const { return m_servers; }
    bool isInitialized() const { return m_isInitialized; }
    // The re-fetch timer; null until the first successful fetch.
    const QTimer *refreshTimer() const { return m_refreshTimer; }

    // The two list getters throw AppException when the list holds an item that is no text.
    QStringList adminUids() const;
    // Whole numbers are read in 64 bits: a large value must not wrap.
    qint64 subscriptionPrice() const;
    // At least 1; 0 and negative values give the default.
    qint64 freeLimitGb() const;
    QString websiteUrl() const;
    QString tgChannelUrl() const;
    QString maintenanceMessage() const;
    bool isMaintenance() const;
    QStringList serverIps() const;

    // Keys that are never kept, whatever the function answers.
    static const QStringList &neverStoredKeys();

Q_SIGNALS:
    void changed();
    // The new panel list, for the panel service.
    void serversUpdated(const QList<MarzbanServerConfig> &servers);

private:
    QCoro::Task<bool> initREST();
    QCoro::Task<> refreshTick();
    void mergePublicConfig(const QJsonObject &result);
    void safeUpdateServers();
    void updateServers();
    qint64 intOr(const QString &key, qint64 fallback) const;
    QString textOr(const QString &key, const QString &fallback) const;
    QStringList textList(const QString &key) const;

    AppDio *m_dio;
    std::chrono::milliseconds m_refreshPeriod;
    QJsonObject m_config;
    QList<MarzbanServerConfig> m_servers;
    QTimer *m_refreshTimer = nullptr;
    bool m_isInitialized = false;
};

} // namespace kivo

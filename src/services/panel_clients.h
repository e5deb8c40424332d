#pragma once

#include "backend/http_client.h"
#include "core/app_config.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

#include <map>
#include <memory>

namespace kivo {

// The HTTP clients of the proxy panels, one per host, each with the panel's trust.
//
// A panel client never uses a proxy (the system proxy may point at our own engine) and
// always checks certificates: the system CAs, plus AppConfig::panelCaFile for every
// panel, plus the CA file of a panel's AppConfig::panelTrust entry; a pin there must
// match the key of a certificate in the panel's chain.
class PanelClients {
public:
    // `owner`: the object whose coroutines await the clients' requests.
    PanelClients(const AppConfig &config, QObject *owner);
    ~PanelClients();
    PanelClients(const PanelClients &) = delete;
    PanelClients &operator=(const PanelClients &) = delete;

    // The client for `url`'s host, made on first use.
    HttpClient &forUrl(const QUrl &url);

private:
    QString m_caFile;
    QList<PanelTrust> m_trust;
    QObject *m_owner;
    std::map<QString, std::unique_ptr<HttpClient>> m_clients; // by host
};

} // namespace kivo

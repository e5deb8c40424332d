#pragma once
// One app's worth of services around the connection controller, made in the order the
// program's service tree makes them, on the platform a test chooses.

#include "app/service_tree.h"
#include "backend/id_token_provider.h"
#include "core/app_config.h"
#include "platform/memory_settings_store.h"
#include "services/app_dio.h"
#include "services/marzban_service.h"
#include "services/remote_config_service.h"
#include "services/vpn_provider.h"

#include <QTemporaryDir>

#include <memory>

namespace kivo::test {

// The functions peer takes any bearer token.
class AnyIdToken : public IdTokenProvider {
public:
    QCoro::Task<std::optional<QString>> getSafeIdTokenForService(bool) override;
};

class ProviderRig {
    std::unique_ptr<QTemporaryDir> m_ownDir; // first: it outlasts the services

public:
    MemorySettingsStore store;
    AnyIdToken tokens;
    AppConfig config;
    ServicePlatform platform;
    std::unique_ptr<AppDio> dio;
    std::unique_ptr<RemoteConfigService> remote;
    std::unique_ptr<MarzbanService> marzban;
    std::unique_ptr<VpnProvider> vpn;

    // Makes the services from `config`, `platform` and `store` as they are now. With
    // `withRemote` the remote configuration is loaded first and feeds the panel list;
    // false when it did not load.
    bool build(const VpnProvider::Options &options, bool withRemote = true);

    // No panels, no engines, a system proxy and a sweep that do nothing, the data in a
    // folder of its own: a connect attempt ends in the error state.
    static std::unique_ptr<ProviderRig> offline(const VpnProvider::Options &options);

    QString stored(const char *key) const { return store.values.value(QString::fromLatin1(key)); }
};

} // namespace kivo::test

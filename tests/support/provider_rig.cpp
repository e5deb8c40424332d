/*
 * Builds one app's services for connection-controller tests, each from the rig's own config, store
 * and platform members. build() creates them in a fixed order: the HTTP layer with a token source
 * that returns one fixed token, the remote configuration if asked for, the panel service, and last
 * the VPN provider, which takes ownership of a Windows-service engine. offline() first fills
 * config and platform with a private temporary folder, a proxy and a sweep that do nothing, and
 * then calls build() with no remote.
 */
#include "support/provider_rig.h"

#include "services/vpn_windows_service.h"
#include "support/null_platform.h"
#include "support/wait.h"

namespace kivo::test {

QCoro::Task<std::optional<QString>> AnyIdToken::getSafeIdTokenForService(bool)
{
    co_return QStringLiteral("provider-tests-id-token-5a1f93c0");
}

bool ProviderRig::build(const VpnProvider::Options &options, bool withRemote)
{
    bool loaded = false;
    dio = std::make_unique<AppDio>(config, &tokens);
    if (withRemote)
        remote = std::make_unique<RemoteConfigService>(dio.get());
    marzban = std::make_unique<MarzbanService>(config, &store, dio.get());
    if (remote) {
        // The signal is connected before init() so that a server list published during the first
        // load already reaches the panel service.
        QObject::connect(remote.get(), &RemoteConfigService::serversUpdated, marzban.get(), &MarzbanService::updateServers);
        loaded = wait(remote->init());
    }
    // The proxy and sweep are passed as raw pointers while platform keeps ownership. Because
    // platform is declared before vpn, it is destroyed after the engine that uses them.
    auto engine = std::make_unique<VpnWindowsService>(platform.engine, platform.proxy.get(), platform.sweep.get());
    vpn = std::make_unique<VpnProvider>(options, marzban.get(), remote.get(), &store, std::move(engine));
    return loaded;
}

std::unique_ptr<ProviderRig> ProviderRig::offline(const VpnProvider::Options &options)
{
    auto r = std::make_unique<ProviderRig>();
    r->m_ownDir = std::make_unique<QTemporaryDir>();
    // Only a path inside the temporary folder is built and nothing is created there, so the engine
    // directory holds no engine binaries.
    r->config.engineDir = r->m_ownDir->filePath(QStringLiteral("no-engines"));
    r->config.dataDir = r->m_ownDir->path();
    r->platform.engine = EngineServiceOptions::fromConfig(r->config);
    r->platform.engine.workDir = r->m_ownDir->filePath(QStringLiteral("xray"));
    r->platform.proxy = std::make_unique<NullSystemProxy>();
    r->platform.sweep = std::make_unique<NullEngineSweep>();
    // The result is ignored: with no remote service, build() leaves `loaded` false.
    r->build(options, false);
    return r;
}

} // namespace kivo::test

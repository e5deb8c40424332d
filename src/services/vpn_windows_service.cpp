/*
 * Sequences an engine process and a proxy policy into start, shut-down and clean-up steps. The
 * constructor wires the policy's callbacks to the service's public hooks and forwards the two
 * objects' signals. It then starts a start-up clean-up, which every start waits for. A start stops
 * what runs, then configures and launches an engine run, points the proxy at it and confirms it.
 * Any failure ends that run, lets the policy settle the proxy, and is rethrown.
 */
#include "services/vpn_windows_service.h"

#include "core/app_config.h"
#include "core/async.h"
#include "core/failures.h"
#include "core/log.h"
#include "core/timing.h"
#include "services/engine_process.h"
#include "services/proxy_policy.h"

#include <QCoro/QCoroSignal>

namespace kivo {

const QString VpnWindowsService::kKillSwitchFailed = QStringLiteral("The kill switch could not be set, traffic may not be blocked: ");

EngineServiceOptions EngineServiceOptions::fromConfig(const AppConfig &config)
{
    EngineServiceOptions o;
    o.engineDir = config.engineDir;
    o.fallbackServer = config.fallbackServer;
    o.configSettings.realityServerName = config.realityServerName;
    return o;
}

VpnWindowsService::VpnWindowsService(EngineServiceOptions options, SystemProxy *proxy, EngineSweep *sweep, QObject *parent)
    : QObject(parent), m_options(std::move(options))
{
    // The lambda reads m_policy only when it is called, and m_policy is assigned a few lines
    // below, so the check is usable only once construction has reached that point.
    m_engine = std::make_unique<EngineProcess>(m_options, sweep, [this] { m_policy->requireOpen(); });
    ProxyPolicy::Owner owner;
    // An unset killSwitchOn hook counts as off.
    owner.killSwitchOn = [this] { return killSwitchOn && killSwitchOn(); };
    owner.killSwitchAtStartUp = [this] { return killSwitchAtStartUp(); };
    // Built anew at each call, so the remote list and the bypassDomains the owner set before a
    // start are read at the moment the proxy is written.
    owner.bypassList = [this] { return proxyBypassList(serverIps(), bypassDomains); };
    m_policy = std::make_unique<ProxyPolicy>(proxy, *m_engine, std::move(owner));
    connect(m_engine.get(), &EngineProcess::died, this, &VpnWindowsService::onEngineDied);
    connect(m_policy.get(), &ProxyPolicy::killSwitchFailed, this, &VpnWindowsService::killSwitchFailed);
    connect(m_policy.get(), &ProxyPolicy::proxyStepFinished, this, &VpnWindowsService::proxyStepFinished);
    connect(m_policy.get(), &ProxyPolicy::shutDownFinished, this, &VpnWindowsService::shutDownFinished);

    // Empty fallbackServer leaves the list empty, so with no remote list the bypass list holds
    // only local names and domains.
    if (!m_options.fallbackServer.isEmpty())
        fallbackServerIps = {m_options.fallbackServer};
    // Runs in the background; a failure is logged with this text.
    spawn(this, [this] { return cleanUpAtStartUp(); }, QStringLiteral("VpnWindowsService: start-up clean-up failed"));
    m_policy->answerShutdownSignals();
}

VpnWindowsService::~VpnWindowsService()
{
    // The engines end first; then the proxy that may point at one gets its last word.
    m_engine->endNow();
    m_policy->lastWordNow();
}

QString VpnWindowsService::engineFolder() const
{
    return m_engine->engineFolder();
}

QString VpnWindowsService::workingFolder() const
{
    return m_engine->workingFolder();
}

bool VpnWindowsService::isProxySet() const
{
    return m_policy->isProxySet();
}

std::optional<qint64> VpnWindowsService::enginePid() const
{
    return m_engine->pid();
}

bool VpnWindowsService::proxyLeadsToEngine() const
{
    return m_policy->leadsToEngine();
}

QStringList VpnWindowsService::serverIps() const
{
    // An unset hook and an empty remote list both fall back; an exception from the hook propagates
    // to the caller.
    const QStringList remote = remoteServerIps ? remoteServerIps() : QStringList{};
    return remote.isEmpty() ? fallbackServerIps : remote;
}

QStringList VpnWindowsService::proxyBypassList(const QStringList &serverIps, const QStringList &bypassDomains)
{
    // Example: servers {"a"} and domains {"b", ""} give {"<local>", "a", "a:*", "b", "*.b"}.
    QStringList bypass{QStringLiteral("<local>")};
    bypass << serverIps;
    for (const QString &ip : serverIps)
        bypass << ip + QStringLiteral(":*");
    for (const QString &d : bypassDomains) {
        if (!d.isEmpty())
            bypass << d << QStringLiteral("*.") + d;
    }
    return bypass;
}

QCoro::Task<> VpnWindowsService::cleanUpAtStartUp()
{
    try {
        // Errors are swallowed so the done flag is always set and the signal always emitted;
        // otherwise a start would wait forever.
        co_await owned(this, m_policy->cleanUpStaleProxy());
        // Waited for: a taskkill still running would end the first engine started.
        co_await owned(this, m_engine->sweepStrays());
    } catch (...) {
    }
    m_startupCleanupDone = true;
    Q_EMIT startupCleanupFinished();
}

QCoro::Task<bool> VpnWindowsService::killSwitchAtStartUp()
{
    if (!killSwitchSetting)
        co_return false;
    // Settings that cannot be read leave the user as protected as the kill switch would.
    const std::optional<bool> on = co_await owned(this, killSwitchSetting());
    // A nullopt result yields true.
    co_return on.value_or(true);
}

QCoro::Task<> VpnWindowsService::start(QString link)
{
    // The flag is tested first because the signal has already fired once the clean-up is over, and
    // waiting for it would hang.
    if (!m_startupCleanupDone)
        co_await qCoro(this, &VpnWindowsService::startupCleanupFinished);
    m_policy->requireOpen();
    m_policy->setStarting(true);
    // Clears the starting mark on every exit from start, including a throw.
    const AtFrameEnd startOver(this, [this] { m_policy->setStarting(false); });
    co_await stopWhatRuns();

    std::shared_ptr<EngineRun> run;
    bool proxyTried = false;
    std::exception_ptr failure;
    try {
        // Checked again after the awaited stop, since a shut-down may have begun during it.
        m_policy->requireOpen();
        run = m_engine->configure(link, bypassDomains);
        co_await owned(this, m_engine->launch(run));
        // Set only after the launch succeeded, telling leaveFailedStart whether a proxy write may
        // have happened.
        proxyTried = true;
        co_await pointProxyAt(run);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        // The run is confirmed only when both the launch and the proxy step succeeded.
        m_engine->confirm(*run);
        co_return;
    }
    co_await leaveFailedStart(run, proxyTried, failure);
    // Rethrows the failure, which leaveFailedStart may have replaced with the kill-switch error.
    std::rethrow_exception(failure);
}

QCoro::Task<> VpnWindowsService::stopWhatRuns()
{
    const timing::Step cleanup("engine clean-up");
    co_await owned(this, m_policy->clearForNewEngine());
    co_await owned(this, m_engine->waitForEnded());
}

QCoro::Task<> VpnWindowsService::pointProxyAt(std::shared_ptr<EngineRun> run)
{
    co_await owned(this, m_policy->pointAtEngine());
    // The way out began while the proxy was being set: it has the last word.
    m_policy->requireOpen();
    if (run->onItsOwn) {
        // Died while the proxy was being set: the exit watcher found no proxy to switch
        // off, and nobody would hear of the death.
        throw AppException(QStringLiteral("%1 exited with code %2 right after it opened port %3").arg(run->name).arg(run->code).arg(kHttpPort));
    }
}

QCoro::Task<> VpnWindowsService::leaveFailedStart(std::shared_ptr<EngineRun> run, bool proxyTried, std::exception_ptr &failure)
{
    // An engine nobody's traffic reaches, and maybe a proxy half set: the engine ends
    // before the failure is reported.
    if (run)
        m_engine->endIfCurrent(*run);
    co_await owned(this, m_engine->waitForEnded());
    // A refusal from the policy replaces the original failure with kKillSwitchFailed followed by
    // what refused.
    if (const std::optional<QString> refused = co_await owned(this, m_policy->afterFailedStart(proxyTried)))
        failure = std::make_exception_ptr(AppException(kKillSwitchFailed + *refused));
}

void VpnWindowsService::onEngineDied(int exitCode, bool wasUp)
{
    // Read once, so the log line and the policy call agree even if a slot of engineExited changes
    // the proxy.
    const bool proxySet = m_policy->isProxySet();
    if (proxySet)
        Log::line(QStringLiteral("VpnWindowsService: VPN engine died unexpectedly, disabling proxy"));
    if (wasUp)
        Q_EMIT engineExited(exitCode);
    if (proxySet)
        m_policy->engineDied();
}

QCoro::Task<> VpnWindowsService::emergencyCleanup()
{
    co_await owned(this, m_policy->emergencyCleanup());
}

QCoro::Task<> VpnWindowsService::setKillSwitchProxy()
{
    co_await owned(this, m_policy->setKillSwitchProxy());
}

QCoro::Task<> VpnWindowsService::shutDown(bool block)
{
    co_await owned(this, m_policy->shutDown(block));
}

void VpnWindowsService::killEngineProcess()
{
    m_engine->end();
}

QCoro::Task<QMap<QString, qint64>> VpnWindowsService::getTrafficStats()
{
    // Always reports zero for both directions.
    co_return QMap<QString, qint64>{{QStringLiteral("down"), 0}, {QStringLiteral("up"), 0}};
}

} // namespace kivo

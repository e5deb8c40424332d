#include "services/proxy_policy.h"

#include "core/async.h"
#include "core/failures.h"
#include "core/log.h"
#include "core/shutdown_signals.h"
#include "core/timing.h"
#include "engine/engine_configs.h"
#include "services/engine_process.h"

#include <QCoro/QCoroSignal>

#include <chrono>

namespace kivo {

using namespace std::chrono_literals;

namespace {

const QString kLocalProxy = QStringLiteral("127.0.0.1:%1").arg(kHttpPort);
const QString kKillSwitchProxy = kDeadPortServer;
// An engine asked to end at the program's exit is killed after this, well inside the
// exit's own bound.
constexpr std::chrono::milliseconds kForceAtExit{1000};

} // namespace

ProxyPolicy::ProxyPolicy(SystemProxy *proxy, EngineProcess &engine, Owner owner, QObject *parent)
    : QObject(parent), m_proxy(proxy), m_engine(engine), m_owner(std::move(owner))
{
}

bool ProxyPolicy::killSwitch() const
{
    return m_owner.killSwitchOn();
}

void ProxyPolicy::requireOpen() const
{
    if (m_closing)
        throw AppException(QStringLiteral("the program is ending"));
}

// --- start-up clean-up -------------------------------------------------------------

QCoro::Task<> ProxyPolicy::cleanUpStaleProxy()
{
    // Runs from the owner's constructor without an owner waiting: every wait below is the
    // policy's own, so a policy destroyed meanwhile is never touched again.
    const bool enabled = co_await owned(this, m_proxy->isEnabled());
    if (!enabled)
        co_return;
    const QString server = co_await owned(this, m_proxy->server());
    if (isTunnelServer(server)) {
        Log::line(QStringLiteral("VpnWindowsService: Detected stale proxy from previous crash, cleaning up"));
        // With the kill switch on, a crash ends like the tray's exit: on the dead port.
        if (co_await killSwitchAtStartUp()) {
            co_await owned(this, m_proxy->enableKeepingBypass(kKillSwitchProxy));
            Log::line(QStringLiteral("VpnWindowsService: Kill switch proxy set (blocks internet)"));
        } else {
            co_await owned(this, m_proxy->disable());
        }
    } else if (server == kKillSwitchProxy && !co_await killSwitchAtStartUp()) {
        // The dead port is ours too: with the kill switch off now, it only cuts the user off.
        Log::line(QStringLiteral("VpnWindowsService: Kill switch proxy of an earlier run found and the kill switch is off, "
                                 "restoring the user's proxy"));
        co_await owned(this, m_proxy->disable());
    }
}

QCoro::Task<bool> ProxyPolicy::killSwitchAtStartUp()
{
    // On a later turn of the event loop: the owner hands in its settings right after it
    // made the service, whose clean-up may have come this far within the constructor.
    co_await sleepFor(this, 0ms);
    co_return co_await owned(this, m_owner.killSwitchAtStartUp());
}

// --- the ways out ----------------------------------------------------------------------

void ProxyPolicy::answerShutdownSignals()
{
    // The exit with code 0 follows the clean-up, within ShutdownSignals' bound.
    ShutdownSignals::registerCleanup(this, [this] { return onInterrupt(); });
}

QCoro::Task<> ProxyPolicy::onInterrupt()
{
    try {
        co_await shutDown(killSwitch());
    } catch (...) {
        // Logged by the way out; the engine is ended all the same.
    }
}

QCoro::Task<> ProxyPolicy::shutDown(bool block)
{
    if (m_closing) {
        // A second way out (a signal during the tray's exit) ends with the first.
        while (!m_shutDownDone)
            co_await qCoro(this, &ProxyPolicy::shutDownFinished);
        co_return;
    }
    m_closing = true;
    const bool engaged = m_proxyLeads || m_starting || m_engine.hasEngine();
    // The engine ends whatever becomes of the proxy, by force before the exit's bound.
    m_engine.end();
    QCoro::Task<> ending = m_engine.waitForEnded(kForceAtExit);
    std::exception_ptr failure;
    try {
        // A write under way lands before ours, never after.
        co_await waitForIdleProxy();
        if (block && (engaged || m_proxyLeads)) {
            co_await blockWithDeadPort(true);
        } else if (m_proxyLeads) {
            const std::function<QCoro::Task<>()> change = [this] { return m_proxy->disable(); };
            co_await proxyStep(change, true);
            m_isProxySet = false;
            m_proxyLeads = false;
        }
    } catch (const std::exception &e) {
        Log::line(QStringLiteral("VpnWindowsService: the proxy could not be set at the exit: ") + errorText(e));
        failure = std::current_exception();
    }
    co_await owned(this, std::move(ending));
    m_shutDownDone = true;
    Q_EMIT shutDownFinished();
    if (failure)
        std::rethrow_exception(failure);
}

void ProxyPolicy::lastWordNow()
{
    // A proxy left pointing at the engine just ended would cut the user off until the
    // next start: the last word, here and now, as the disconnect would have said it.
    if (!m_proxyLeads)
        return;
    if (killSwitch()) {
        if (m_proxy->enableKeepingBypassNow(kKillSwitchProxy))
            Log::line(QStringLiteral("VpnWindowsService: Kill switch proxy set (blocks internet)"));
    } else {
        m_proxy->disableNow();
    }
}

// --- around a start ----------------------------------------------------------------

QCoro::Task<> ProxyPolicy::clearForNewEngine()
{
    if (!killSwitch()) {
        co_await emergencyCleanup();
        co_return;
    }
    // The proxy stays where it points (the old engine's address, the dead port) until it
    // points at the new engine: the user's own settings in between would let traffic out.
    co_await waitForIdleProxy();
    m_isProxySet = false;
    m_engine.end();
}

QCoro::Task<> ProxyPolicy::emergencyCleanup()
{
    // A switch after an engine's exit still writing would interleave with ours.
    co_await waitForIdleProxy();
    co_await setSystemProxy(false);
    m_engine.end();
}

QCoro::Task<> ProxyPolicy::pointAtEngine()
{
    // With the kill switch on, a half-set proxy stays for the dead port to take over.
    co_await setSystemProxy(true, killSwitch() ? SystemProxy::OnFailure::keep : SystemProxy::OnFailure::restore);
}

QCoro::Task<std::optional<QString>> ProxyPolicy::afterFailedStart(bool proxyTried)
{
    std::optional<QString> refused;
    if (m_closing)
        co_return refused;
    if (killSwitch()) {
        // Never back to the user's own settings: the dead port, as a disconnect leaves it.
        try {
            co_await setKillSwitchProxy();
        } catch (const AppException &e) {
            Log::line(QStringLiteral("VpnWindowsService: kill switch after a failed start failed: ") + e.message());
            refused = e.message();
        }
    } else if (proxyTried && !m_engine.hasEngine()) {
        // The user's own settings back.
        try {
            co_await setSystemProxy(false);
        } catch (const std::exception &e) {
            Log::line(QStringLiteral("VpnWindowsService: proxy switch-off failed: ") + errorText(e));
        }
    }
    co_return refused;
}

void ProxyPolicy::engineDied()
{
    // With the kill switch on, straight from the engine's address to the dead port: the
    // user's own proxy would let traffic out in between.
    const bool block = killSwitch();
    spawn(this, [this, block] { return proxyAfterExit(block); }, QStringLiteral("VpnWindowsService: proxy switch-off failed"));
}

QCoro::Task<> ProxyPolicy::proxyAfterExit(bool block)
{
    if (block) {
        try {
            co_await setKillSwitchProxy();
        } catch (const AppException &e) {
            Log::line(QStringLiteral("VpnWindowsService: kill switch after the engine's exit failed: ") + e.message());
            Q_EMIT killSwitchFailed(e.message());
        }
    } else {
        co_await setSystemProxy(false);
    }
}

// --- the writes ----------------------------------------------------------------------

QCoro::Task<> ProxyPolicy::proxyStep(std::function<QCoro::Task<>()> change, bool last)
{
    if (!last)
        requireOpen();
    ++m_proxySteps;
    std::exception_ptr failure;
    try {
        co_await owned(this, change());
    } catch (...) {
        failure = std::current_exception();
    }
    --m_proxySteps;
    Q_EMIT proxyStepFinished();
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<> ProxyPolicy::waitForIdleProxy()
{
    while (m_proxySteps > 0)
        co_await qCoro(this, &ProxyPolicy::proxyStepFinished);
}

QCoro::Task<> ProxyPolicy::setSystemProxy(bool on, SystemProxy::OnFailure onFailure)
{
    const timing::Step step(on ? "proxy on" : "proxy off");
    if (on) {
        const QStringList bypass = m_owner.bypassList();
        requireOpen();
        m_proxyLeads = true;
        // Named first: GCC 12 destroys a temporary of a co_await expression twice.
        const std::function<QCoro::Task<>()> change = [this, bypass, onFailure] { return m_proxy->enable(kLocalProxy, bypass, onFailure); };
        co_await proxyStep(change);
        m_isProxySet = true;
    } else {
        const std::function<QCoro::Task<>()> change = [this] { return m_proxy->disable(); };
        co_await proxyStep(change);
        m_isProxySet = false;
        m_proxyLeads = false;
    }
}

QCoro::Task<> ProxyPolicy::setKillSwitchProxy()
{
    co_await blockWithDeadPort(false);
}

QCoro::Task<> ProxyPolicy::blockWithDeadPort(bool last)
{
    if (!last)
        requireOpen();
    // From here on the proxy leads to no engine: an engine's exit must not switch it off.
    m_isProxySet = false;
    const std::function<QCoro::Task<>()> change = [this] { return m_proxy->enableKeepingBypass(kKillSwitchProxy); };
    co_await proxyStep(change, last);
    m_proxyLeads = false;
    Log::line(QStringLiteral("VpnWindowsService: Kill switch proxy set (blocks internet)"));
}

} // namespace kivo

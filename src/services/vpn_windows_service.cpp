#include "services/vpn_windows_service.h"

#include "core/app_config.h"
#include "core/asset_path.h"
#include "core/async.h"
#include "core/failures.h"
#include "core/log.h"
#include "core/shutdown_signals.h"
#include "core/timing.h"
#include "engine/engine_configs.h"
#include "platform/engine_sweep.h"
#include "platform/port_holder.h"
#include "platform/system_proxy.h"
#include "services/engine_output_filter.h"

#include <QCoreApplication>
#include <QCoro/QCoroAbstractSocket>
#include <QCoro/QCoroProcess>
#include <QCoro/QCoroSignal>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QProcess>
#include <QSaveFile>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QStringDecoder>
#include <QNetworkProxy>
#include <QTcpSocket>

#include <algorithm>
#include <chrono>

namespace kivo {

using namespace std::chrono_literals;

namespace {

const QString kLocalProxy = QStringLiteral("127.0.0.1:%1").arg(kHttpPort);
const QString kKillSwitchProxy = kDeadPortServer;
// An engine asked to end at the program's exit is killed after this, well inside the
// exit's own bound.
constexpr std::chrono::milliseconds kForceAtExit{1000};
const char *const kDataFiles[] = {"geoip.dat", "geosite.dat", "wintun.dll"};

#ifdef Q_OS_WIN
const QString kExeSuffix = QStringLiteral(".exe");
#else
const QString kExeSuffix;
#endif

// One connection attempt to a loopback port; a refusal ends it at once.
QCoro::Task<bool> acceptsConnection(quint16 port)
{
    QTcpSocket probe;
    probe.setProxy(QNetworkProxy::NoProxy);
    probe.connectToHost(QHostAddress::LocalHost, port);
    QElapsedTimer clock;
    clock.start();
    while (probe.state() != QAbstractSocket::ConnectedState && probe.state() != QAbstractSocket::UnconnectedState
           && clock.elapsed() < 250)
        co_await qCoro(&probe, &QAbstractSocket::stateChanged, 250ms);
    const bool open = probe.state() == QAbstractSocket::ConnectedState;
    probe.abort();
    co_return open;
}

} // namespace

const QString VpnWindowsService::kKillSwitchFailed = QStringLiteral("The kill switch could not be set, traffic may not be blocked: ");

struct VpnWindowsService::ExitState {
    qint64 pid = 0;
    bool exited = false;
    bool onItsOwn = false; // not ended by us
    int code = 0;
};

EngineServiceOptions EngineServiceOptions::fromConfig(const AppConfig &config)
{
    EngineServiceOptions o;
    o.engineDir = config.engineDir;
    o.fallbackServer = config.fallbackServer;
    o.configSettings.realityServerName = config.realityServerName;
    return o;
}

VpnWindowsService::VpnWindowsService(EngineServiceOptions options, SystemProxy *proxy, EngineSweep *sweep, QObject *parent)
    : QObject(parent), m_options(std::move(options)), m_proxy(proxy), m_sweep(sweep)
{
    if (!m_options.fallbackServer.isEmpty())
        fallbackServerIps = {m_options.fallbackServer};
    spawn(this, [this] { return cleanupStaleProxy(); }, QStringLiteral("VpnWindowsService: start-up clean-up failed"));
    registerShutdownHandlers();
}

VpnWindowsService::~VpnWindowsService()
{
    // A destroyed QProcess kills its process; nothing must call back into this object then.
    QList<QPointer<QProcess>> all = m_ending;
    all << m_engineProcess;
    for (const QPointer<QProcess> &p : all) {
        if (!p)
            continue;
        p->disconnect(this);
        const qint64 pid = p->processId();
        p->kill();
        p->waitForFinished(2000);
        if (pid > 0)
            m_sweep->engineEnded(pid);
    }
    // A proxy left pointing at the engine just ended would cut the user off until the
    // next start: the last word, here and now, as the disconnect would have said it.
    if (m_proxyLeads) {
        if (killSwitchOn && killSwitchOn()) {
            if (m_proxy->enableKeepingBypassNow(kKillSwitchProxy))
                Log::line(QStringLiteral("VpnWindowsService: Kill switch proxy set (blocks internet)"));
        } else {
            m_proxy->disableNow();
        }
    }
}

QString VpnWindowsService::engineFolder() const
{
    if (!m_options.engineDir.isEmpty())
        return m_options.engineDir;
    return resolveAssetPath(QStringLiteral("assets/xray"));
}

QString VpnWindowsService::workingFolder() const
{
    if (!m_options.workDir.isEmpty())
        return m_options.workDir;
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/xray");
}

QStringList VpnWindowsService::serverIps() const
{
    const QStringList remote = remoteServerIps ? remoteServerIps() : QStringList{};
    return remote.isEmpty() ? fallbackServerIps : remote;
}

// --- start-up clean-up -------------------------------------------------------------

QCoro::Task<> VpnWindowsService::cleanupStaleProxy()
{
    // Runs from the constructor without an owner waiting: every wait below is the
    // service's own, so a service destroyed meanwhile is never touched again.
    try {
        const bool enabled = co_await owned(this, m_proxy->isEnabled());
        if (enabled) {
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
                // The dead port is ours too: with the kill switch off now, it only cuts the
                // user off.
                Log::line(QStringLiteral("VpnWindowsService: Kill switch proxy of an earlier run found and the kill switch is off, "
                                         "restoring the user's proxy"));
                co_await owned(this, m_proxy->disable());
            }
        }
        // Waited for: a taskkill still running would end the first engine started.
        co_await killOrphanedEngines();
    } catch (...) {
    }
    m_startupCleanupDone = true;
    Q_EMIT startupCleanupFinished();
}

QCoro::Task<bool> VpnWindowsService::killSwitchAtStartUp()
{
    // On a later turn of the event loop: the owner hands in its settings right after it
    // made the service, whose clean-up may have come this far within the constructor.
    co_await sleepFor(this, std::chrono::milliseconds(0));
    if (!killSwitchSetting)
        co_return false;
    // Settings that cannot be read leave the user as protected as the kill switch would.
    const std::optional<bool> on = co_await owned(this, killSwitchSetting());
    co_return on.value_or(true);
}

QCoro::Task<> VpnWindowsService::killOrphanedEngines()
{
    try {
        co_await owned(this, m_sweep->sweep());
    } catch (...) {
    }
}

void VpnWindowsService::registerShutdownHandlers()
{
    // The interrupt, terminate and hang-up signals and the end of the session all end up
    // here; the exit with code 0 follows the clean-up, within ShutdownSignals' bound.
    ShutdownSignals::registerCleanup(this, [this] { return onInterrupt(); });
}

QCoro::Task<> VpnWindowsService::onInterrupt()
{
    try {
        co_await shutDown(killSwitchOn && killSwitchOn());
    } catch (...) {
        // Logged by the way out; the engine is ended all the same.
    }
}

// --- system proxy --------------------------------------------------------------------

QCoro::Task<> VpnWindowsService::proxyStep(std::function<QCoro::Task<>()> change, bool last)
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

QCoro::Task<> VpnWindowsService::waitForIdleProxy()
{
    while (m_proxySteps > 0)
        co_await qCoro(this, &VpnWindowsService::proxyStepFinished);
}

void VpnWindowsService::requireOpen() const
{
    if (m_closing)
        throw AppException(QStringLiteral("the program is ending"));
}

QCoro::Task<> VpnWindowsService::setSystemProxy(bool on, SystemProxy::OnFailure onFailure)
{
    const timing::Step step(on ? "proxy on" : "proxy off");
    if (on) {
        const QStringList bypass = proxyBypassList(serverIps(), bypassDomains);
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

QStringList VpnWindowsService::proxyBypassList(const QStringList &serverIps, const QStringList &bypassDomains)
{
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

QCoro::Task<> VpnWindowsService::setKillSwitchProxy()
{
    co_await blockWithDeadPort(false);
}

QCoro::Task<> VpnWindowsService::blockWithDeadPort(bool last)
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

QCoro::Task<> VpnWindowsService::proxyAfterExit(bool block)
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

QCoro::Task<> VpnWindowsService::blockAfterFailedStart(std::exception_ptr &failure)
{
    // Never back to the user's own settings: the dead port, as a disconnect leaves it.
    try {
        co_await setKillSwitchProxy();
    } catch (const AppException &e) {
        Log::line(QStringLiteral("VpnWindowsService: kill switch after a failed start failed: ") + e.message());
        failure = std::make_exception_ptr(AppException(kKillSwitchFailed + e.message()));
    }
}

PortHolder VpnWindowsService::requireOwnPorts(qint64 enginePid)
{
    PortHolder http = PortHolder::nobody;
    for (const int port : {kSocksPort, kHttpPort, kApiPort}) {
        const PortHolder holder = portHolder(quint16(port), enginePid);
        if (holder == PortHolder::other)
            throw AppException(QStringLiteral("local port %1 is held by another program").arg(port));
        if (port == kHttpPort)
            http = holder;
    }
    return http;
}

// --- engine --------------------------------------------------------------------------

QCoro::Task<> VpnWindowsService::emergencyCleanup()
{
    // A switch after an engine's exit still writing would interleave with ours.
    co_await waitForIdleProxy();
    co_await setSystemProxy(false);
    killEngineProcess();
}

QCoro::Task<> VpnWindowsService::shutDown(bool block)
{
    if (m_closing) {
        // A second way out (a signal during the tray's exit) ends with the first.
        while (!m_shutDownDone)
            co_await qCoro(this, &VpnWindowsService::shutDownFinished);
        co_return;
    }
    m_closing = true;
    const bool engaged = m_proxyLeads || m_starting || m_engineProcess;
    // The engine ends whatever becomes of the proxy, by force before the exit's bound.
    killEngineProcess();
    QCoro::Task<> ending = waitForEndedEngines(kForceAtExit);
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
    co_await std::move(ending);
    m_shutDownDone = true;
    Q_EMIT shutDownFinished();
    if (failure)
        std::rethrow_exception(failure);
}

void VpnWindowsService::killEngineProcess()
{
    m_enginePid.reset();
    m_engineUp = false;
    if (QPointer<QProcess> p = m_engineProcess) {
        m_engineProcess = nullptr;
        m_ending << p;
#ifdef Q_OS_WIN
        p->kill(); // console programs do not answer the polite request
#else
        p->terminate();
#endif
    }
}

QCoro::Task<> VpnWindowsService::waitForEndedEngines(std::chrono::milliseconds forceAfter)
{
    // The old engine must be gone before a new one binds the same ports. Polled: the exit
    // watcher deletes the process object, which would strand a signal-based wait.
    const auto running = [this] {
        m_ending.removeAll(nullptr);
        return std::any_of(m_ending.cbegin(), m_ending.cend(),
                           [](const QPointer<QProcess> &p) { return p && p->state() != QProcess::NotRunning; });
    };
    QElapsedTimer clock;
    clock.start();
    bool forced = false;
    // An engine ends within milliseconds of being asked to: short pauses first.
    std::chrono::milliseconds pause{1};
    while (running()) {
        if (!forced && clock.elapsed() > forceAfter.count()) {
            for (const QPointer<QProcess> &p : std::as_const(m_ending))
                if (p)
                    p->kill();
            forced = true;
        } else if (clock.elapsed() > forceAfter.count() + 2000) {
            break;
        }
        co_await sleepFor(this, pause);
        pause = std::min<std::chrono::milliseconds>(pause * 2, 10ms);
    }
}

void VpnWindowsService::watchExit(QProcess *process, QString name, std::shared_ptr<ExitState> exit)
{
    connect(process, &QProcess::finished, this, [this, process, name, exit](int exitCode, QProcess::ExitStatus status) {
#ifdef Q_OS_WIN
        const int code = exitCode;
#else
        const int code = status == QProcess::CrashExit ? -exitCode : exitCode;
#endif
        exit->exited = true;
        exit->code = code;
        Log::line(QStringLiteral("VpnWindowsService: %1 exited with code %2").arg(name).arg(code));
        m_sweep->engineEnded(exit->pid);
        if (m_engineProcess == process) {
            exit->onItsOwn = true;
            const bool wasUp = m_engineUp;
            const bool proxySet = m_isProxySet;
            m_engineProcess = nullptr;
            m_enginePid.reset();
            m_engineUp = false;
            if (proxySet)
                Log::line(QStringLiteral("VpnWindowsService: VPN engine died unexpectedly, disabling proxy"));
            if (wasUp)
                Q_EMIT engineExited(code);
            if (proxySet) {
                // With the kill switch on, straight from the engine's address to the dead
                // port: the user's own proxy would let traffic out in between.
                const bool block = killSwitchOn && killSwitchOn();
                spawn(this, [this, block] { return proxyAfterExit(block); }, QStringLiteral("VpnWindowsService: proxy switch-off failed"));
            }
        }
        m_ending.removeAll(process);
        process->deleteLater();
    });
}

QCoro::Task<> VpnWindowsService::waitUntilReady(QPointer<QProcess> process, std::shared_ptr<ExitState> exit, QString name)
{
    // An engine opens its port some 10 to 40 ms after its spawn: probed every 2 ms until
    // that is long past (a probe costs a fraction of a millisecond), every 20 ms then.
    constexpr std::chrono::milliseconds kQuickProbes = 250ms;
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        requireOpen();
        if (exit->exited || !process)
            throw AppException(QStringLiteral("%1 exited with code %2 before it opened port %3").arg(name).arg(exit->code).arg(kHttpPort));
        // Only our engine's own listener counts: another program's, there before or come
        // since, would take the user's traffic.
        PortHolder holder = PortHolder::nobody;
        std::exception_ptr foreign;
        timing::Step probe("engine ports check");
        try {
            holder = requireOwnPorts(exit->pid);
        } catch (...) {
            foreign = std::current_exception();
        }
        probe.end();
        if (foreign) {
            if (m_engineProcess == process.data())
                killEngineProcess();
            co_await waitForEndedEngines();
            std::rethrow_exception(foreign);
        }
        if (holder == PortHolder::engine || holder == PortHolder::unknown) {
            const timing::Step connectStep("engine port connect");
            const bool open = co_await owned(this, acceptsConnection(quint16(kHttpPort)));
            if (open && !exit->exited && process && process->state() == QProcess::Running)
                co_return;
        }
        if (clock.elapsed() >= m_options.readyTimeoutMs) {
            if (m_engineProcess == process.data())
                killEngineProcess();
            co_await waitForEndedEngines();
            throw AppException(QStringLiteral("%1 did not open port %2 within %3 ms").arg(name).arg(kHttpPort).arg(m_options.readyTimeoutMs));
        }
        co_await sleepFor(this, clock.elapsed() < kQuickProbes.count() ? 2ms : 20ms);
    }
}

QCoro::Task<> VpnWindowsService::start(QString link)
{
    if (!m_startupCleanupDone)
        co_await qCoro(this, &VpnWindowsService::startupCleanupFinished);
    requireOpen();
    m_starting = true;
    const auto startOver = qScopeGuard([this] { m_starting = false; });

    timing::Step cleanup("engine clean-up");
    if (killSwitchOn && killSwitchOn()) {
        // The proxy stays where it points (the old engine's address, the dead port) until
        // it points at the new engine: the user's own settings in between would let
        // traffic out.
        co_await waitForIdleProxy();
        m_isProxySet = false;
        killEngineProcess();
    } else {
        co_await emergencyCleanup();
    }
    co_await waitForEndedEngines();
    cleanup.end();

    QPointer<QProcess> process;
    bool proxyTried = false;
    std::exception_ptr failure;
    try {
        requireOpen();
        Log::registerSecret(linkCredential(link));
        const QString folder = engineFolder();
        const bool singBox = isSingBoxLink(link);
        const QString exeName = (singBox ? QStringLiteral("sing-box") : QStringLiteral("xray")) + kExeSuffix;
        const QString exePath = folder + QLatin1Char('/') + exeName;
        if (!QFileInfo::exists(exePath))
            throw AppException(exeName + QStringLiteral(" executable not found"));

        const QString work = workingFolder();
        if (!QDir().mkpath(work))
            throw AppException(QStringLiteral("cannot create the engine folder ") + work);

        timing::Step configStep("engine configuration");
        JsonValue config;
        if (singBox) {
            config = generateSingBoxConfig(link, bypassDomains);
        } else {
            config = generateXrayConfig(link, bypassDomains, m_options.configSettings);
            if (config.isEmpty())
                throw AppException(QStringLiteral("Invalid connection link"));
        }

        const QString configName = singBox ? QStringLiteral("sing-box.json") : QStringLiteral("config.json");
        timing::Step writeStep("engine configuration write");
        // The file holds the user's credential for the server: readable by the user only.
        QSaveFile file(work + QLatin1Char('/') + configName);
        if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
            || file.write(config.toJson()) < 0 || !file.commit())
            throw AppException(QStringLiteral("cannot write %1: %2").arg(configName, file.errorString()));
        writeStep.end();
        configStep.end();
        timing::Step dataStep("engine data files");

        for (const char *data : kDataFiles) {
            const QString from = folder + QLatin1Char('/') + QLatin1String(data);
            const QString to = work + QLatin1Char('/') + QLatin1String(data);
            if (QFileInfo::exists(from)) {
                QFile::remove(to);
                QFile::copy(from, to);
            }
        }

        dataStep.end();
        const QString name = singBox ? QStringLiteral("sing-box") : QStringLiteral("Xray");
        const QString tag = singBox ? QStringLiteral("SING-BOX") : QStringLiteral("XRAY");
        process = new QProcess(this);
        process->setProgram(exePath);
        const QStringList arguments{QStringLiteral("run"), QStringLiteral("-c"), configName};
        process->setArguments(arguments);
        process->setWorkingDirectory(work);
        auto outDecoder = std::make_shared<QStringDecoder>(QStringDecoder::Utf8);
        auto errDecoder = std::make_shared<QStringDecoder>(QStringDecoder::Utf8);
        QProcess *engine = process;
        // The user's destinations never reach our log; the server's address does.
        auto output = std::make_shared<const EngineOutputFilter>(
            EngineOutputFilter::forLink(link, {m_options.configSettings.realityServerName}));
        connect(engine, &QProcess::readyReadStandardOutput, this, [engine, tag, outDecoder, output] {
            output->log(tag + QStringLiteral(" STDOUT: "), QString((*outDecoder)(engine->readAllStandardOutput())));
        });
        connect(engine, &QProcess::readyReadStandardError, this, [engine, tag, errDecoder, output] {
            output->log(tag + QStringLiteral(" STDERR: "), QString((*errDecoder)(engine->readAllStandardError())));
        });
        auto exit = std::make_shared<ExitState>();

        // The engine would fail to bind, or share its ports with another program that then
        // takes part of the user's traffic.
        timing::Step portsStep("engine ports check");
        try {
            requireOwnPorts(0);
        } catch (...) {
            process->deleteLater();
            throw;
        }
        portsStep.end();
        timing::Step spawnStep("engine spawn");
        process->start();
        if (!co_await owned(this, qCoro(engine).waitForStarted(10000))) {
            const QString error = process->errorString();
            process->deleteLater();
            Log::line(QStringLiteral("VPN engine start error: ") + error);
            throw AppException(QStringLiteral("%1 could not be started: %2").arg(name, error));
        }
        m_engineProcess = process;
        m_enginePid = process->processId();
        exit->pid = process->processId();
        m_sweep->engineStarted(process->processId(), exePath);
        watchExit(engine, name, exit);
        if (process->state() == QProcess::NotRunning) {
            // Ended before the watcher was attached: report it the same way.
            Q_EMIT process->finished(process->exitCode(), process->exitStatus());
        }

        spawnStep.end();
        timing::Step readyStep("engine readiness");
        co_await waitUntilReady(process, exit, name);
        readyStep.end();
        proxyTried = true;
        // With the kill switch on, a half-set proxy stays for the dead port to take over.
        co_await setSystemProxy(true, killSwitchOn && killSwitchOn() ? SystemProxy::OnFailure::keep : SystemProxy::OnFailure::restore);
        // The way out began while the proxy was being set: it has the last word.
        requireOpen();
        if (exit->onItsOwn) {
            // Died while the proxy was being set: the exit watcher found no proxy to switch
            // off, and nobody would hear of the death.
            throw AppException(QStringLiteral("%1 exited with code %2 right after it opened port %3").arg(name).arg(exit->code).arg(kHttpPort));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        if (m_engineProcess == process)
            m_engineUp = true;
        co_return;
    }
    // An engine nobody's traffic reaches, and maybe a proxy half set: the engine ends
    // before the failure is reported, and the proxy is left as the kill switch says.
    if (process && m_engineProcess == process)
        killEngineProcess();
    co_await waitForEndedEngines();
    if (!m_closing) {
        if (killSwitchOn && killSwitchOn()) {
            co_await blockAfterFailedStart(failure);
        } else if (proxyTried && !m_engineProcess) {
            // The user's own settings back.
            try {
                co_await setSystemProxy(false);
            } catch (const std::exception &e) {
                Log::line(QStringLiteral("VpnWindowsService: proxy switch-off failed: ") + errorText(e));
            }
        }
    }
    std::rethrow_exception(failure);
}

QCoro::Task<QMap<QString, qint64>> VpnWindowsService::getTrafficStats()
{
    co_return QMap<QString, qint64>{{QStringLiteral("down"), 0}, {QStringLiteral("up"), 0}};
}

} // namespace kivo

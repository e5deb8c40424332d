/*
 * Runs one engine process per start. configure picks xray or sing-box from the link, writes its
 * configuration and copies its data files into the working folder, and returns an EngineRun;
 * launch spawns that run and waits until the HTTP port is the engine's own and accepts a
 * connection. The current QProcess sits in m_process. end moves it into m_ending, where
 * waitForEnded polls it until it stops. The finished handler from watchExit tells the sweep and
 * emits died only when the process was still current. Both output streams pass through the run's
 * EngineOutputFilter before reaching the log, and endNow is the blocking teardown the destructor
 * uses.
 */
#include "services/engine_process.h"

#include "core/asset_path.h"
#include "core/async.h"
#include "core/failures.h"
#include "core/log.h"
#include "core/timing.h"
#include "engine/engine_configs.h"
#include "platform/engine_sweep.h"
#include "services/engine_output_filter.h"
#include "services/vpn_windows_service.h"

#include <QCoro/QCoroAbstractSocket>
#include <QCoro/QCoroProcess>
#include <QCoro/QCoroSignal>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QNetworkProxy>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>
#include <QStringDecoder>
#include <QTcpSocket>

#include <algorithm>

namespace kivo {

using namespace std::chrono_literals;

namespace {

// Copied from the engine folder into the working folder on each configure; a name that is absent
// from the engine folder is skipped, so an older copy already in the working folder stays.
const char *const kDataFiles[] = {"geoip.dat", "geosite.dat", "wintun.dll"};

#ifdef Q_OS_WIN
// Appended to the executable's name: "xray" becomes "xray.exe" on Windows and stays bare
// elsewhere.
const QString kExeSuffix = QStringLiteral(".exe");
#else
const QString kExeSuffix;
#endif

// One connection attempt to a loopback port; a refusal ends it at once.
QCoro::Task<bool> acceptsConnection(quint16 port)
{
    // NoProxy makes the probe connect straight to the loopback port, not through any
    // application-wide proxy.
    QTcpSocket probe;
    probe.setProxy(QNetworkProxy::NoProxy);
    probe.connectToHost(QHostAddress::LocalHost, port);
    QElapsedTimer clock;
    clock.start();
    // Ends on a connection, on a refusal (back to unconnected) or once 250 ms have passed; each
    // wait wakes on the next state change or after its own 250 ms.
    while (probe.state() != QAbstractSocket::ConnectedState && probe.state() != QAbstractSocket::UnconnectedState
           && clock.elapsed() < 250)
        co_await qCoro(&probe, &QAbstractSocket::stateChanged, 250ms);
    const bool open = probe.state() == QAbstractSocket::ConnectedState;
    // The result was read on the line above; abort then drops the connection at once, without a
    // graceful close.
    probe.abort();
    co_return open;
}

// Any failing step (open, permissions, write, commit) throws with the file's error string.
// QSaveFile replaces the target only on commit, so a failure leaves the earlier file as it was.
void writeConfiguration(const QString &path, const QString &configName, const JsonValue &config)
{
    const timing::Step writeStep("engine configuration write");
    // The file holds the user's credential for the server: readable by the user only.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        || file.write(config.toJson()) < 0 || !file.commit())
        throw AppException(QStringLiteral("cannot write %1: %2").arg(configName, file.errorString()));
}

void copyDataFiles(const QString &folder, const QString &work)
{
    const timing::Step dataStep("engine data files");
    for (const char *data : kDataFiles) {
        const QString from = folder + QLatin1Char('/') + QLatin1String(data);
        const QString to = work + QLatin1Char('/') + QLatin1String(data);
        if (QFileInfo::exists(from)) {
            // QFile::copy does not overwrite an existing file, so the old copy is removed first.
            QFile::remove(to);
            QFile::copy(from, to);
        }
    }
}

} // namespace

EngineProcess::EngineProcess(const EngineServiceOptions &options, EngineSweep *sweep, std::function<void()> requireOpen,
                             QObject *parent)
    : QObject(parent), m_options(options), m_sweep(sweep), m_requireOpen(std::move(requireOpen))
{
}

EngineProcess::~EngineProcess()
{
    // Kills synchronously: once this object is gone, no finished handler could run on it.
    endNow();
}

void EngineProcess::endNow()
{
    // A destroyed QProcess kills its process; nothing must call back into this object then.
    QList<QPointer<QProcess>> all = m_ending;
    // The current engine joins those already ending, so one pass covers every process started here
    // whose exit has not been seen.
    all << m_process;
    for (const QPointer<QProcess> &p : all) {
        if (!p)
            continue;
        p->disconnect(this);
        // Taken before the kill, since processId is 0 once the process has ended. The sweep is
        // told here because the finished handler, disconnected above, no longer runs.
        const qint64 pid = p->processId();
        p->kill();
        // Blocks without an event loop for up to 2 s per process; two processes can hold this for
        // about 4 s.
        p->waitForFinished(2000);
        if (pid > 0)
            m_sweep->engineEnded(pid);
    }
    // The QProcess objects stay children of this object and are deleted with it.
    m_ending.clear();
    m_process = nullptr;
}

QString EngineProcess::engineFolder() const
{
    // Options win; otherwise the bundled folder, where configure looks for both executables.
    if (!m_options.engineDir.isEmpty())
        return m_options.engineDir;
    return resolveAssetPath(QStringLiteral("assets/xray"));
}

QString EngineProcess::workingFolder() const
{
    if (!m_options.workDir.isEmpty())
        return m_options.workDir;
    // One working folder for both engines.
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/xray");
}

QCoro::Task<> EngineProcess::sweepStrays()
{
    try {
        // Every exception from the sweep is swallowed, so a failed sweep never stops a start.
        co_await owned(this, m_sweep->sweep());
    } catch (...) {
    }
}

std::shared_ptr<EngineRun> EngineProcess::configure(const QString &link, const QStringList &bypassDomains) const
{
    // Registered with the log first, before any step below can fail or log.
    Log::registerSecret(linkCredential(link));
    auto run = std::make_shared<EngineRun>();
    const QString folder = engineFolder();
    // A sing-box link runs sing-box with "sing-box.json"; every other link runs xray with
    // "config.json".
    const bool singBox = isSingBoxLink(link);
    const QString exeName = (singBox ? QStringLiteral("sing-box") : QStringLiteral("xray")) + kExeSuffix;
    run->exePath = folder + QLatin1Char('/') + exeName;
    if (!QFileInfo::exists(run->exePath))
        throw AppException(exeName + QStringLiteral(" executable not found"));

    run->workDir = workingFolder();
    if (!QDir().mkpath(run->workDir))
        throw AppException(QStringLiteral("cannot create the engine folder ") + run->workDir);

    timing::Step configStep("engine configuration");
    JsonValue config;
    if (singBox) {
        config = generateSingBoxConfig(link, bypassDomains);
    } else {
        config = generateXrayConfig(link, bypassDomains, m_options.configSettings);
        // Only the xray generator's result is checked here; an empty configuration means the link
        // gave nothing to run.
        if (config.isEmpty())
            throw AppException(QStringLiteral("Invalid connection link"));
    }
    run->configName = singBox ? QStringLiteral("sing-box.json") : QStringLiteral("config.json");
    writeConfiguration(run->workDir + QLatin1Char('/') + run->configName, run->configName, config);
    // Ended here so that the data-file copy is not timed as configuration.
    configStep.end();

    copyDataFiles(folder, run->workDir);
    run->name = singBox ? QStringLiteral("sing-box") : QStringLiteral("Xray");
    run->tag = singBox ? QStringLiteral("SING-BOX") : QStringLiteral("XRAY");
    // The user's destinations never reach our log; the server's address does.
    run->output = std::make_shared<const EngineOutputFilter>(
        EngineOutputFilter::forLink(link, {m_options.configSettings.realityServerName}));
    return run;
}

QCoro::Task<> EngineProcess::launch(std::shared_ptr<EngineRun> run)
{
    // The engine would fail to bind, or share its ports with another program that then
    // takes part of the user's traffic.
    timing::Step portsStep("engine ports check");
    // Run with pid 0, so any listener on the three ports throws before a spawn. The returned HTTP
    // holder is not needed here.
    requireOwnPorts(0);
    portsStep.end();
    co_await spawn(run);
    const timing::Step readyStep("engine readiness");
    co_await waitUntilReady(run);
}

QCoro::Task<> EngineProcess::spawn(std::shared_ptr<EngineRun> run)
{
    const timing::Step spawnStep("engine spawn");
    // A child of this object; the exit watcher deletes it later, as does a failed start.
    auto *process = new QProcess(this);
    run->process = process;
    process->setProgram(run->exePath);
    const QStringList arguments{QStringLiteral("run"), QStringLiteral("-c"), run->configName};
    process->setArguments(arguments);
    process->setWorkingDirectory(run->workDir);
    // One stateful decoder per stream, captured by the handlers, so a UTF-8 sequence split across
    // two reads is completed by the next chunk instead of becoming replacement characters.
    auto outDecoder = std::make_shared<QStringDecoder>(QStringDecoder::Utf8);
    auto errDecoder = std::make_shared<QStringDecoder>(QStringDecoder::Utf8);
    // Connected with this object as context, so endNow's disconnect stops them. The filter is
    // shared, so it outlives the EngineRun if needed.
    connect(process, &QProcess::readyReadStandardOutput, this, [process, tag = run->tag, outDecoder, output = run->output] {
        output->log(tag + QStringLiteral(" STDOUT: "), QString((*outDecoder)(process->readAllStandardOutput())));
    });
    connect(process, &QProcess::readyReadStandardError, this, [process, tag = run->tag, errDecoder, output = run->output] {
        output->log(tag + QStringLiteral(" STDERR: "), QString((*errDecoder)(process->readAllStandardError())));
    });

    process->start();
    // Waits up to 10 s without blocking. On failure the process is in neither m_process nor the
    // sweep, and run->process turns null once it is deleted.
    if (!co_await owned(this, qCoro(process).waitForStarted(10000))) {
        const QString error = process->errorString();
        process->deleteLater();
        Log::line(QStringLiteral("VPN engine start error: ") + error);
        throw AppException(QStringLiteral("%1 could not be started: %2").arg(run->name, error));
    }
    // Pids and m_process are set only after a successful start. The sweep gets the pid and the
    // path to recognise this process as ours later.
    m_process = process;
    m_pid = process->processId();
    run->pid = process->processId();
    m_sweep->engineStarted(process->processId(), run->exePath);
    watchExit(run);
    if (process->state() == QProcess::NotRunning) {
        // Ended before the watcher was attached: report it the same way.
        Q_EMIT process->finished(process->exitCode(), process->exitStatus());
    }
}

void EngineProcess::confirm(const EngineRun &run)
{
    // Only the run that is still current counts; m_up then makes a later death report wasUp as
    // true.
    if (m_process == run.process)
        m_up = true;
}

void EngineProcess::end()
{
    // Cleared at once and the process moved to m_ending: hasEngine turns false, and the exit
    // handler, which compares with the now-null m_process, reports no death.
    m_pid.reset();
    m_up = false;
    if (QPointer<QProcess> p = m_process) {
        m_process = nullptr;
        m_ending << p;
#ifdef Q_OS_WIN
        p->kill(); // console programs do not answer the polite request
#else
        // SIGTERM on Unix; waitForEnded kills the process if it outlasts forceAfter.
        p->terminate();
#endif
    }
}

void EngineProcess::endIfCurrent(const EngineRun &run)
{
    // The null check stops a run without a process from matching a null m_process and clearing
    // m_pid and m_up.
    if (run.process && m_process == run.process)
        end();
}

QCoro::Task<> EngineProcess::waitForEnded(std::chrono::milliseconds forceAfter)
{
    // The old engine must be gone before a new one binds the same ports. Polled: the exit
    // watcher deletes the process object, which would strand a signal-based wait.
    const auto running = [this] {
        // deleteLater in the exit watcher leaves null QPointers behind; they are dropped so the
        // list stays short.
        m_ending.removeAll(nullptr);
        return std::any_of(m_ending.cbegin(), m_ending.cend(),
                           [](const QPointer<QProcess> &p) { return p && p->state() != QProcess::NotRunning; });
    };
    QElapsedTimer clock;
    clock.start();
    // With the default 3000: a process still running after 3 s is killed once; if one still runs
    // after 5 s, the wait returns without an error.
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
        // Pauses of 1, 2, 4, 8 ms, then 10 ms from then on.
        pause = std::min<std::chrono::milliseconds>(pause * 2, 10ms);
    }
}

void EngineProcess::watchExit(std::shared_ptr<EngineRun> run)
{
    QProcess *process = run->process;
    connect(process, &QProcess::finished, this, [this, process, run](int exitCode, QProcess::ExitStatus status) {
#ifdef Q_OS_WIN
        const int code = exitCode;
#else
        // A Unix crash caused by signal 9 is reported as -9.
        const int code = status == QProcess::CrashExit ? -exitCode : exitCode;
#endif
        run->exited = true;
        run->code = code;
        Log::line(QStringLiteral("VpnWindowsService: %1 exited with code %2").arg(run->name).arg(code));
        // Every exit is reported to the sweep, whether the process was current or already ending.
        m_sweep->engineEnded(run->pid);
        // Only the current process's exit is a death; an engine passed to end() has already left
        // m_process.
        if (m_process == process) {
            run->onItsOwn = true;
            // Read before the reset below.
            const bool wasUp = m_up;
            m_process = nullptr;
            m_pid.reset();
            m_up = false;
            Q_EMIT died(code, wasUp);
        }
        // Once deleted, the QPointers held in EngineRun, m_ending and waitUntilReady turn null,
        // which those paths check.
        m_ending.removeAll(process);
        process->deleteLater();
    });
}

PortHolder EngineProcess::requireOwnPorts(qint64 enginePid)
{
    PortHolder http = PortHolder::nobody;
    // Checked in order, and the first port held by another program throws. For example, if the API
    // port is held by another program, the call throws even when the HTTP port is the engine's.
    for (const int port : {kSocksPort, kHttpPort, kApiPort}) {
        const PortHolder holder = portHolder(quint16(port), enginePid);
        if (holder == PortHolder::other)
            throw AppException(QStringLiteral("local port %1 is held by another program").arg(port));
        if (port == kHttpPort)
            http = holder;
    }
    return http;
}

QCoro::Task<> EngineProcess::waitUntilReady(std::shared_ptr<EngineRun> run)
{
    // An engine opens its port some 10 to 40 ms after its spawn: probed every 2 ms until
    // that is long past (a probe costs a fraction of a millisecond), every 20 ms then.
    constexpr std::chrono::milliseconds kQuickProbes = 250ms;
    // A QPointer, so it turns null once the exit watcher deletes the process.
    const QPointer<QProcess> process = run->process;
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        // Called first on every round, before any probe.
        m_requireOpen();
        if (run->exited || !process)
            throw AppException(QStringLiteral("%1 exited with code %2 before it opened port %3").arg(run->name).arg(run->code).arg(kHttpPort));
        // Only our engine's own listener counts: another program's, there before or come
        // since, would take the user's traffic.
        PortHolder holder = PortHolder::nobody;
        // Held and rethrown after the engine is ended and waited for, since co_await is not
        // allowed inside a catch handler.
        std::exception_ptr foreign;
        timing::Step probe("engine ports check");
        try {
            holder = requireOwnPorts(run->pid);
        } catch (...) {
            foreign = std::current_exception();
        }
        probe.end();
        if (foreign) {
            // Ends the engine only if this run is still current; a run that was already ended or
            // replaced is left alone.
            if (m_process == process.data())
                end();
            co_await waitForEnded();
            std::rethrow_exception(foreign);
        }
        // Probes only when the HTTP listener is the engine's or its holder cannot be told; nobody
        // means the engine is not listening yet.
        if (holder == PortHolder::engine || holder == PortHolder::unknown) {
            const timing::Step connectStep("engine port connect");
            const bool open = co_await owned(this, acceptsConnection(quint16(kHttpPort)));
            // Checked again after the await, since the engine may have exited while the probe ran.
            if (open && !run->exited && process && process->state() == QProcess::Running)
                co_return;
        }
        if (clock.elapsed() >= m_options.readyTimeoutMs) {
            if (m_process == process.data())
                end();
            co_await waitForEnded();
            throw AppException(QStringLiteral("%1 did not open port %2 within %3 ms").arg(run->name).arg(kHttpPort).arg(m_options.readyTimeoutMs));
        }
        // For example, at 100 ms it probes every 2 ms; past 250 ms it probes every 20 ms until
        // readyTimeoutMs.
        co_await sleepFor(this, clock.elapsed() < kQuickProbes.count() ? 2ms : 20ms);
    }
}

} // namespace kivo

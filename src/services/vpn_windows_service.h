#pragma once

#include "engine/engine_configs.h"
#include "platform/port_holder.h"

#include <QCoro/QCoroTask>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QStringList>

#include <functional>
#include <optional>

class QProcess;

namespace kivo {

struct AppConfig;
class EngineSweep;
class SystemProxy;

struct EngineServiceOptions {
    QString engineDir;      // folder of the engine executables; empty = the one beside the program
    QString workDir;        // the engines' working folder; empty = "xray" in the app-data folder
    QString fallbackServer; // server address for the proxy bypass list when the remote list is empty
    EngineConfigSettings configSettings;
    int readyTimeoutMs = 5000;

    static EngineServiceOptions fromConfig(const AppConfig &config);
};

// Runs the proxy engine (xray or sing-box, chosen by the link), points the system proxy
// at it, and cleans up after it, including what a crashed earlier run left behind. The
// name is historical: it serves every desktop OS.
class VpnWindowsService : public QObject {
    Q_OBJECT
public:
    // `proxy` and `sweep` are not owned and must outlive the service.
    VpnWindowsService(EngineServiceOptions options, SystemProxy *proxy, EngineSweep *sweep, QObject *parent = nullptr);
    ~VpnWindowsService() override;

    // Domains that bypass the tunnel; the owner sets them before each start.
    QStringList bypassDomains;
    // The built-in server list for the proxy bypass list.
    QStringList fallbackServerIps;
    // The remote configuration's server list; may throw when that list is malformed.
    std::function<QStringList()> remoteServerIps;
    // Whether the user's kill switch is on: an engine that dies while the proxy points at
    // it then leaves the proxy on the dead port, never on the user's own settings.
    std::function<bool()> killSwitchOn;

    // Stops whatever runs, starts the engine for `link`, waits until its HTTP inbound
    // accepts connections and then sets the system proxy. The engine's local ports must
    // be free before it starts, and it counts as ready only once the listener on its HTTP
    // port is its own. Throws AppException when the engine is missing, the link cannot be
    // read, a local port is held by another program, the engine cannot start or dies
    // before it is ready, or a file or proxy step fails (no system proxy on this desktop,
    // a write refused or not taken). The proxy is then off, with the user's own settings
    // back where a proxy step failed half way, and no engine runs.
    QCoro::Task<> start(QString link);
    // Proxy off, engine told to end.
    QCoro::Task<> emergencyCleanup();
    // Points the system proxy at a dead local port so that nothing gets through, straight
    // from wherever it points now. Throws AppException when a desktop refused; whatever
    // took the dead port keeps it.
    QCoro::Task<> setKillSwitchProxy();
    // Tells the engine to end; the system proxy stays as it is.
    void killEngineProcess();
    QCoro::Task<QMap<QString, qint64>> getTrafficStats();

    QStringList serverIps() const;
    // The system proxy's bypass list: local names, the servers bare and with any port,
    // then each non-empty domain and its sub-domains.
    static QStringList proxyBypassList(const QStringList &serverIps, const QStringList &bypassDomains);
    bool isProxySet() const { return m_isProxySet; }
    std::optional<qint64> enginePid() const { return m_enginePid; }
    QString engineFolder() const;
    QString workingFolder() const;
    // True once the start-up clean-up (stale proxy, stray engines) has run and the
    // commands it started have ended; the first start waits for it.
    bool startupCleanupDone() const { return m_startupCleanupDone; }

Q_SIGNALS:
    // The engine of the last successful start ended on its own; the proxy is being
    // switched off. On Unix a signal n is reported as -n.
    void engineExited(int exitCode);
    // After such an exit with the kill switch on, the dead port could not be set on every
    // desktop; `reason` says which refused.
    void killSwitchFailed(QString reason);
    void startupCleanupFinished();
    void proxyAfterExitFinished();

private:
    struct ExitState;

    QCoro::Task<> cleanupStaleProxy();
    QCoro::Task<> killOrphanedEngines();
    void registerShutdownHandlers();
    QCoro::Task<> onInterrupt();
    QCoro::Task<> setSystemProxy(bool on);
    QCoro::Task<> proxyAfterExit(bool block);
    QCoro::Task<> waitForEndedEngines();
    // Throws AppException naming the first of the engine's local ports that another
    // program holds (`enginePid` 0: before the engine runs, any listener); else who
    // holds the HTTP port.
    static PortHolder requireOwnPorts(qint64 enginePid);
    QCoro::Task<> waitUntilReady(QPointer<QProcess> process, std::shared_ptr<ExitState> exit, QString name);
    void watchExit(QProcess *process, QString name, std::shared_ptr<ExitState> exit);

    EngineServiceOptions m_options;
    SystemProxy *m_proxy;
    EngineSweep *m_sweep;

    QPointer<QProcess> m_engineProcess;
    std::optional<qint64> m_enginePid;
    bool m_isProxySet = false;
    bool m_engineUp = false; // the current engine passed a whole start
    bool m_startupCleanupDone = false;
    int m_proxyAfterExit = 0; // switch-offs or kill switches after an engine's exit under way
    QList<QPointer<QProcess>> m_ending;
};

} // namespace kivo

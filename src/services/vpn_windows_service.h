#pragma once

#include "engine/engine_configs.h"
#include "platform/system_proxy.h"

#include <QCoro/QCoroTask>
#include <QMap>
#include <QObject>
#include <QStringList>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace kivo {

struct AppConfig;
class EngineProcess;
class EngineSweep;
class ProxyPolicy;
struct EngineRun;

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
// name is historical: it serves every desktop OS. The engine's process is EngineProcess's
// job, the proxy and the kill switch ProxyPolicy's; this sequences the two.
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
    // Whether the user's kill switch is on: a start never loosens the proxy then, and an
    // engine that dies while the proxy points at it leaves the proxy on the dead port,
    // never on the user's own settings.
    std::function<bool()> killSwitchOn;
    // The kill switch as the owner's settings hold it (none: they cannot be read, which
    // counts as on), for the start-up clean-up, which runs before the owner has read its
    // settings. Set right after the service is made; unset, there is no kill switch.
    std::function<QCoro::Task<std::optional<bool>>()> killSwitchSetting;

    // The start of the error text when the kill switch's dead port could not be set; what
    // refused follows.
    static const QString kKillSwitchFailed;

    // Stops whatever runs, starts the engine for `link`, waits until its HTTP inbound
    // accepts connections and then sets the system proxy. The engine's local ports must
    // be free before it starts, and it counts as ready only once the listener on its HTTP
    // port is its own. Throws AppException when the engine is missing, the link cannot be
    // read, a local port is held by another program, the engine cannot start or dies
    // before it is ready, or a file or proxy step fails (no system proxy on this desktop,
    // a write refused or not taken); no engine runs then. With the kill switch off the
    // proxy is then off, with the user's own settings back where a proxy step failed half
    // way. With it on the proxy never passes through the user's own settings: it goes from
    // the old engine's address or the dead port straight to the new engine's, and a
    // failure ends on the dead port (the error says so when the dead port was refused).
    QCoro::Task<> start(QString link);
    // Proxy off, engine told to end.
    QCoro::Task<> emergencyCleanup();
    // Points the system proxy at a dead local port so that nothing gets through, straight
    // from wherever it points now. Throws AppException when a desktop refused; whatever
    // took the dead port keeps it.
    QCoro::Task<> setKillSwitchProxy();
    // The program's way out: a start under way is given up (none of its proxy writes
    // lands afterwards, one under way excepted, which is waited for), the engine ends (by
    // force after a second), and the proxy is switched off, or with `block` set to the
    // dead port, where a connection of ours was in play. Nothing of the service writes the
    // proxy afterwards. Throws AppException when the proxy step failed; the engine is
    // ended all the same.
    QCoro::Task<> shutDown(bool block);
    // Tells the engine to end; the system proxy stays as it is.
    void killEngineProcess();
    QCoro::Task<QMap<QString, qint64>> getTrafficStats();

    QStringList serverIps() const;
    // The system proxy's bypass list: local names, the servers bare and with any port,
    // then each non-empty domain and its sub-domains.
    static QStringList proxyBypassList(const QStringList &serverIps, const QStringList &bypassDomains);
    bool isProxySet() const;
    std::optional<qint64> enginePid() const;
    QString engineFolder() const;
    QString workingFolder() const;
    // True once the start-up clean-up (stale proxy, stray engines) has run and the
    // commands it started have ended; the first start waits for it.
    bool startupCleanupDone() const { return m_startupCleanupDone; }
    // The proxy may point at an engine of ours: from the first write of a switch-on until
    // a switch-off or the dead port has been written.
    bool proxyLeadsToEngine() const;

Q_SIGNALS:
    // The engine of the last successful start ended on its own; the proxy is being
    // switched off. On Unix a signal n is reported as -n.
    void engineExited(int exitCode);
    // After such an exit with the kill switch on, the dead port could not be set on every
    // desktop; `reason` says which refused.
    void killSwitchFailed(QString reason);
    void startupCleanupFinished();
    void proxyStepFinished();
    void shutDownFinished();

private:
    QCoro::Task<> cleanUpAtStartUp();
    QCoro::Task<bool> killSwitchAtStartUp();
    QCoro::Task<> stopWhatRuns();
    QCoro::Task<> pointProxyAt(std::shared_ptr<EngineRun> run);
    // The engine of a failed start ends, and the proxy is left as the kill switch says.
    QCoro::Task<> leaveFailedStart(std::shared_ptr<EngineRun> run, bool proxyTried, std::exception_ptr &failure);
    void onEngineDied(int exitCode, bool wasUp);

    EngineServiceOptions m_options;
    std::unique_ptr<EngineProcess> m_engine;
    std::unique_ptr<ProxyPolicy> m_policy;
    bool m_startupCleanupDone = false;
};

} // namespace kivo

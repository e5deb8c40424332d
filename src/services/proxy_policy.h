#pragma once

#include "platform/system_proxy.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace kivo {

class EngineProcess;

// The system proxy around the engine and what the kill switch demands of it: the start-up
// clean-up of a proxy an earlier run left, the switch on and off, the dead port, what a
// failed start leaves, and the program's ways out. Every write runs one at a time with the
// others' in view.
class ProxyPolicy : public QObject {
    Q_OBJECT
public:
    // What the owner decides, asked when needed.
    struct Owner {
        std::function<bool()> killSwitchOn;
        // The kill switch as the owner's stored settings hold it, for the start-up clean-up.
        std::function<QCoro::Task<bool>()> killSwitchAtStartUp;
        // The bypass list for the proxy's switch-on; may throw.
        std::function<QStringList()> bypassList;
    };

    // `proxy` and `engine` are not owned and must outlive the policy.
    ProxyPolicy(SystemProxy *proxy, EngineProcess &engine, Owner owner, QObject *parent = nullptr);

    bool isProxySet() const { return m_isProxySet; }
    // From the first write of a switch-on until a switch-off or the dead port has been written.
    bool leadsToEngine() const { return m_proxyLeads; }
    // Throws AppException once the program is ending.
    void requireOpen() const;
    // A start is under way: the way out then leaves the kill switch's dead port.
    void setStarting(bool starting) { m_starting = starting; }

    // Switches off the proxy a crash left pointing at our tunnel, or at our dead port
    // with the kill switch now off; with the kill switch on, the dead port stays.
    QCoro::Task<> cleanUpStaleProxy();
    // Ends the current engine before a new one starts. With the kill switch on the proxy
    // stays where it points until it points at the new engine; else it is switched off.
    QCoro::Task<> clearForNewEngine();
    // Proxy off, engine told to end.
    QCoro::Task<> emergencyCleanup();
    // Points the proxy at the engine's HTTP inbound.
    QCoro::Task<> pointAtEngine();
    QCoro::Task<> setKillSwitchProxy();
    // The current engine died: the proxy that pointed at it is switched off, or with the
    // kill switch on set to the dead port.
    void engineDied();
    // After a failed start whose engine has ended: with the kill switch on the dead port,
    // else the user's own settings back where the proxy was tried and no engine runs. What
    // refused the dead port, if anything did.
    QCoro::Task<std::optional<QString>> afterFailedStart(bool proxyTried);
    QCoro::Task<> shutDown(bool block);
    // The interrupt, terminate and hang-up signals and the end of the session take the
    // way out.
    void answerShutdownSignals();
    // The last word at the owner's destruction, here and now.
    void lastWordNow();

Q_SIGNALS:
    void killSwitchFailed(QString reason);
    void proxyStepFinished();
    void shutDownFinished();

private:
    QCoro::Task<bool> killSwitchAtStartUp();
    bool killSwitch() const;
    QCoro::Task<> setSystemProxy(bool on, SystemProxy::OnFailure onFailure = SystemProxy::OnFailure::restore);
    // Every write of the proxy runs through here. Refused once the program is ending,
    // except the way out's own (`last`).
    QCoro::Task<> proxyStep(std::function<QCoro::Task<>()> change, bool last = false);
    QCoro::Task<> waitForIdleProxy();
    QCoro::Task<> blockWithDeadPort(bool last);
    QCoro::Task<> proxyAfterExit(bool block);
    QCoro::Task<> onInterrupt();

    SystemProxy *m_proxy;
    EngineProcess &m_engine;
    Owner m_owner;

    bool m_isProxySet = false;
    bool m_proxyLeads = false;
    bool m_starting = false;
    bool m_closing = false; // the program is ending: only the way out writes the proxy
    bool m_shutDownDone = false;
    int m_proxySteps = 0;   // proxy writes under way
};

} // namespace kivo

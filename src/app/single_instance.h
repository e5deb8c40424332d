#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <QTcpServer>

#include "platform/instance_lock.h"

#include <functional>

namespace kivo {

// One running app per user session: the first instance listens on a loopback port for
// its whole life; a later one sends it one request (show your window) and then ends.
// The listener speaks just enough HTTP/1.1 for that request: it reads the request head
// (at most 8 KiB, for at most 5 s) and answers "200 OK" with an empty body; the asking
// side closes the connection (one left open is cut off after 5 s). It serves a few
// connections at a time and closes any further one at once.
//
// Another user's program may hold the port as well: a later instance ends only when the
// answer proves that it came from this user's own first instance. The first instance
// keeps a random secret in a file only this user can read; the asking side sends a fresh
// challenge, and the answer carries the challenge's HMAC under that secret.
//
// A first instance that is slow to answer (busy, stopped, swapped out) is still running:
// beside the secret, every instance takes a per-user lock (a file lock that the system
// lets go of with its holder) before anything else, and holds it for its whole life. A start
// that finds the lock held never runs as a second instance, whatever the port says; the
// start-up clean-up and the engine sweep, which would switch off the first instance's
// proxy and end its engine, run only in the holder.
class SingleInstance : public QTcpServer {
    Q_OBJECT
public:
    static constexpr quint16 kPort = 54099;
    static constexpr int kMaxConnections = 4;
    static constexpr const char *kChallengeHeader = "Kivo-Instance-Challenge";
    static constexpr const char *kProofHeader = "Kivo-Instance-Proof";

    enum class Outcome {
        First,      // this process is the first instance: it holds the lock and listens
        HandedOver, // this user's first instance has the request: end with exit code 0
        PortTaken,  // the port is held, but not by this user's instance: run with the lock, without the listener
        // Another instance of this user's holds the lock but did not take the request in
        // time (or the lock cannot be had): end with exit code 0, the reason in the log.
        AlreadyRunning,
    };

    // `secretFile`: where the first instance keeps its secret, the lock beside it with
    // ".lock" added; empty: the user's runtime folder.
    explicit SingleInstance(quint16 port = kPort, QString secretFile = {}, QObject *parent = nullptr);
    ~SingleInstance() override;

    // Never fails: a failure after the port was found taken counts as PortTaken (or,
    // with the lock held elsewhere, AlreadyRunning), with the reason in the log.
    QCoro::Task<Outcome> ensure();

    // Whether this process holds the per-user lock (First and PortTaken).
    bool holdsLock() const { return m_lock.isLocked(); }

    // The secret file of this user's instances.
    static QString defaultSecretFile();

    // Shows, restores and raises the window; called for every request, before the answer.
    std::function<void()> showWindow;

    // Connections being served now.
    int openConnections() const { return m_open; }

Q_SIGNALS:
    // Another instance asked for the window.
    void showRequested();

private:
    void serve(QTcpSocket *socket);
    // Asks whoever holds the port for the window: empty when this user's first instance
    // took the request, else why it did not count.
    QCoro::Task<QString> askHolder();
    QCoro::Task<bool> holderIsOurs();
    void writeSecret();

    quint16 m_port;
    QString m_secretFile;
    QByteArray m_secret;
    InstanceLock m_lock;
    int m_open = 0;
};

} // namespace kivo

#pragma once

#include <QObject>

class QSocketNotifier;

namespace kivo::test {

// SIGINT, SIGTERM and SIGHUP as a Qt signal from the event loop, so that the demo ends
// the way its window's close does (disconnect, then the stack) whatever stopped it. The
// handler itself only writes the signal's number to a socket.
class StopSignals : public QObject {
    Q_OBJECT
public:
    explicit StopSignals(QObject *parent = nullptr);
    // The default actions come back.
    ~StopSignals() override;

    // Installs the handlers again: the engine service takes SIGINT for itself when it is
    // made, and its handler ends the process without stopping the demo's peers.
    void claim();

Q_SIGNALS:
    void received(int signal);

private:
    QSocketNotifier *m_notifier = nullptr;
};

} // namespace kivo::test

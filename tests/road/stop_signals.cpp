/*
 * The socket pair is made once per process and reused by any later instance; if it cannot be made
 * there is no notifier, and neither claim nor the destructor touches the signal actions.
 */
#include "stop_signals.h"

#include <QSocketNotifier>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace kivo::test {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
int g_pipe[2] = {-1, -1};

void onSignal(int signal)
{
    // Each of the three signal numbers fits in one char, and write is async-signal-safe where Qt
    // calls are not.
    const char c = char(signal);
    (void)!::write(g_pipe[1], &c, 1);
}

void setAction(void (*handler)(int))
{
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART keeps system calls interrupted by these signals from failing with EINTR.
    sa.sa_flags = SA_RESTART;
    for (int s : kSignals)
        ::sigaction(s, &sa, nullptr);
}

} // namespace

StopSignals::StopSignals(QObject *parent) : QObject(parent)
{
    if (g_pipe[0] < 0 && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_pipe) != 0)
        return;
    m_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] {
        char c = 0;
        if (::read(g_pipe[0], &c, 1) == 1)
            Q_EMIT received(int(c));
    });
    claim();
}

StopSignals::~StopSignals()
{
    if (m_notifier)
        setAction(SIG_DFL);
}

void StopSignals::claim()
{
    if (m_notifier)
        setAction(onSignal);
}

} // namespace kivo::test

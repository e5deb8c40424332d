// Memory over many power toggles on the local demo stack: the resident size and the
// heap in use before and after 500 connects and disconnects of a signed-in free user
// (panel sync, engine start, the desktop proxy on and off). The log (bounded at
// Log::kMaxLines lines) and the panel peer, which runs in this process and keeps every
// request it saw, are emptied after each toggle, so that neither counts as growth.
#include "demo_stack.h"

#include "core/log.h"
#include "services/auth_service.h"
#include "services/vpn_provider.h"

#include <QCoreApplication>
#include <QFile>

#include <cstdio>
#include <malloc.h>

using namespace kivo;
using namespace kivo::test;

namespace {

constexpr int kWarmUp = 20;
constexpr int kToggles = 500;

// VmRSS of this process, in kB.
qint64 residentKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

qint64 heapKb()
{
    return qint64(mallinfo2().uordblks / 1024);
}

QCoro::Task<> toggles(DemoStack &stack, VpnProvider &vpn, bool premium, int n)
{
    for (int i = 0; i < n; ++i) {
        co_await vpn.toggle(premium);
        if (vpn.status() != VpnStatus::connected)
            throw AppException(QStringLiteral("toggle %1 did not connect: %2").arg(i).arg(vpn.errorMessage().value_or(QString())));
        co_await vpn.toggle();
        if (vpn.status() != VpnStatus::disconnected)
            throw AppException(QStringLiteral("toggle %1 did not disconnect").arg(i));
        stack.panel().clearRequests();
        Log::clear();
    }
}

QCoro::Task<int> bench()
{
    DemoStack stack;
    QString error;
    if (!stack.start(true, &error)) {
        std::printf("the demo stack did not start: %s\n", qPrintable(error));
        co_return 1;
    }
    std::unique_ptr<ServiceTree> tree;
    int code = 0;
    try {
        tree = co_await stack.signedInApp(QStringLiteral("memory@kivo.test"), QStringLiteral("Memory-Pass-1234"));
        VpnProvider &vpn = tree->vpnProvider();
        const bool premium = tree->authService().hasPremiumAccess();
        co_await toggles(stack, vpn, premium, kWarmUp);
        malloc_trim(0);
        const qint64 rssBefore = residentKb();
        const qint64 heapBefore = heapKb();
        co_await toggles(stack, vpn, premium, kToggles);
        malloc_trim(0);
        const qint64 rssAfter = residentKb();
        const qint64 heapAfter = heapKb();
        std::printf("bench_toggle_memory: %d toggles (connect + disconnect) after %d to warm up, signed-in free user\n",
                    kToggles, kWarmUp);
        std::printf("resident   %7lld kB before  %7lld kB after  %+7lld kB  (%+.2f kB per toggle)\n", rssBefore, rssAfter,
                    rssAfter - rssBefore, double(rssAfter - rssBefore) / kToggles);
        std::printf("heap used  %7lld kB before  %7lld kB after  %+7lld kB  (%+.2f kB per toggle)   (target: no growth beyond noise)\n",
                    heapBefore, heapAfter, heapAfter - heapBefore, double(heapAfter - heapBefore) / kToggles);
    } catch (const std::exception &e) {
        std::printf("bench_toggle_memory failed: %s\n", qPrintable(errorText(e)));
        code = 1;
    }
    co_await DemoStack::shutDown(std::move(tree));
    co_return code;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Log::setConsoleEnabled(qEnvironmentVariableIsSet("KIVO_BENCH_LOG"));
    return DemoStack::exec(app, &bench);
}

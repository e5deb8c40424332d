// The README's main job: the client's services against the local demo stack, one step per
// line, then, where there is a display, the real window on the same services. A private desktop keeps the user's own proxy settings untouched.
// KIVO_DEMO_LOG=1 shows the app's own log lines as well.
#include "demo_stack.h"

#include "app/app_info.h"
#include "core/log.h"
#include "services/auth_service.h"
#include "services/remote_config_service.h"
#include "services/vpn_provider.h"
#include "services/vpn_windows_service.h"
#include "app/desktop.h"
#include "app/main_window.h"
#include "screens/kivo_vpn_app.h"
#include "theme/app_theme.h"
#include "widgets/frame_clock.h"

#include <QApplication>
#include <QCoro/QCoroSignal>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdio>
#include <functional>
#include <memory>

using namespace kivo;
using namespace kivo::test;
using namespace std::chrono_literals;

namespace {

void step(const QString &text)
{
    std::printf("==> %s\n", qPrintable(text));
    std::fflush(stdout);
}

void detail(const QString &text)
{
    std::printf("    %s\n", qPrintable(text));
    std::fflush(stdout);
}

QString proxyText(const DesktopProxy &p)
{
    if (p.mode != QLatin1String("manual"))
        return QStringLiteral("mode %1").arg(p.mode);
    return QStringLiteral("manual, http %1:%2").arg(p.host).arg(p.port);
}

// The same signed-in services in the real window, until the user closes it.
QCoro::Task<> showWindow(ServiceTree &tree)
{
    step(QStringLiteral("Opening the window: the power button connects through the demo stack; close the window to end"));
    AppTheme::prepareApplication();
    MainWindow window;
    WindowManager manager(&window);
    FrameClock::instance().watchWindow(&window);
    ScreenServices services = tree.screenServices();
    services.exitApp = [&window] { Q_EMIT window.closeRequested(); };
    window.setContent(new KivoVpnApp(services, tree.configLoaded()));
    manager.setPreventClose(true);
    manager.prepareAndShow();
    co_await qCoro(&window, &MainWindow::closeRequested);
    window.hide();
    VpnProvider &vpn = tree.vpnProvider();
    if (vpn.status() == VpnStatus::connected) {
        step(QStringLiteral("Window closed while connected: disconnecting"));
        co_await vpn.toggle();
    }
}

QCoro::Task<int> runDemo()
{
    DemoStack stack;
    QString error;
    step(QStringLiteral("Starting the local demo stack"));
    if (!stack.start(true, &error, [](const QString &s) { detail(s); })) {
        step(QStringLiteral("FAILED: ") + error);
        co_return 1;
    }
    const DesktopProxy userProxy = stack.desktopProxy();
    detail(QStringLiteral("the desktop user's own proxy: ") + proxyText(userProxy));

    const QString email = QStringLiteral("demo@kivo.test");
    const QString password = QStringLiteral("Demo-Pass-2468");
    std::unique_ptr<ServiceTree> tree;
    int code = 1;
    try {
        const std::function<void(QString)> say = step;
        tree = co_await stack.signedInApp(email, password, say);
        AuthService &auth = tree->authService();
        VpnProvider &vpn = tree->vpnProvider();
        const RemoteConfigService &remote = tree->remoteConfigService();
        detail(QStringLiteral("configLoaded: %1, panels: %2, free limit: %3 GB")
                   .arg(tree->configLoaded() ? QStringLiteral("true") : QStringLiteral("false"))
                   .arg(remote.servers().size())
                   .arg(remote.freeLimitGb()));
        detail(QStringLiteral("signed in, uid %1, premium: %2")
                   .arg(auth.uid().value_or(QString()), auth.hasPremiumAccess() ? QStringLiteral("yes") : QStringLiteral("no")));
        if (const auto &u = vpn.panelUser()) {
            detail(QStringLiteral("panel account: status %1, %2 link(s), used %3")
                       .arg(u->status)
                       .arg(u->links.size())
                       .arg(u->usedFormatted()));
        }
        detail(QStringLiteral("chosen server: ") + vpn.locationName());

        step(QStringLiteral("Power toggle: connect"));
        QElapsedTimer clock;
        clock.start();
        co_await vpn.toggle(auth.hasPremiumAccess());
        detail(QStringLiteral("status %1 after %2 ms").arg(vpnStatusName(vpn.status())).arg(clock.elapsed()));
        if (vpn.status() != VpnStatus::connected)
            throw AppException(vpn.errorMessage().value_or(QStringLiteral("not connected")));
        detail(QStringLiteral("engine pid %1, desktop proxy now: %2")
                   .arg(vpn.windowsService().enginePid().value_or(0))
                   .arg(proxyText(stack.desktopProxy())));

        step(QStringLiteral("Fetching %1 through the desktop's proxy").arg(stack.pageUrl().toString()));
        const QByteArray page = co_await stack.fetchThroughDesktopProxy(stack.pageUrl());
        detail(QStringLiteral("page: \"%1\"").arg(QString::fromUtf8(page)));
        const QString needle = QStringLiteral("127.0.0.1:%1").arg(stack.pageUrl().port());
        for (const QString &line : stack.vless().accessLog().split(QLatin1Char('\n'))) {
            if (line.contains(needle))
                detail(QStringLiteral("VLESS server carried it: ") + line.trimmed());
        }
        if (page != DemoStack::kPageText)
            throw AppException(QStringLiteral("the page did not come through the tunnel"));

        const std::function<bool()> pinged = [&vpn] { return vpn.stats().ping > 0; };
        co_await DemoStack::until(pinged, 3000);
        detail(QStringLiteral("meters: down %1, up %2, ping %3 ms")
                   .arg(formatBytes(vpn.stats().download), formatBytes(vpn.stats().upload))
                   .arg(vpn.stats().ping));

        step(QStringLiteral("Power toggle: disconnect"));
        clock.restart();
        co_await vpn.toggle();
        detail(QStringLiteral("status %1 after %2 ms").arg(vpnStatusName(vpn.status())).arg(clock.elapsed()));
        const DesktopProxy after = stack.desktopProxy();
        detail(QStringLiteral("desktop proxy restored: ") + proxyText(after));
        if (vpn.status() != VpnStatus::disconnected || after.host != userProxy.host || after.port != userProxy.port)
            throw AppException(QStringLiteral("the disconnect did not restore the user's proxy"));
        step(QStringLiteral("Done: sign-in, connect, a page through the tunnel, disconnect"));
        code = 0;
        if (qobject_cast<QApplication *>(QCoreApplication::instance()))
            co_await showWindow(*tree);
    } catch (const std::exception &e) {
        step(QStringLiteral("FAILED: ") + errorText(e));
    }
    co_await DemoStack::shutDown(std::move(tree));
    co_return code;
}

} // namespace

int main(int argc, char **argv)
{
    // With a display (and not KIVO_DEMO_HEADLESS) the demo ends in the real window.
    std::unique_ptr<QCoreApplication> app;
    if (!qEnvironmentVariableIsSet("KIVO_DEMO_HEADLESS") && sessionHasDisplay())
        app = std::make_unique<QApplication>(argc, argv);
    else
        app = std::make_unique<QCoreApplication>(argc, argv);
    setApplicationIdentity();
    Log::setConsoleEnabled(qEnvironmentVariableIsSet("KIVO_DEMO_LOG"));
    return DemoStack::exec(*app, &runDemo);
}

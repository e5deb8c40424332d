// Pictures of the root's pages, the sign-in screen as the first page, and the terms.
#include "screens/render_registry.h"
#include "screens/tos_screen.h"
#include "widgets/app_shell.h"
#include "widgets/navigator.h"

using namespace kivo;


KIVO_PICTURES(app)
{
    ctx.root.apply(test::readyState(ctx));
    ctx.save(ctx.root, QStringLiteral("auth"));
    ctx.root.shell()->navigator()->push(new TosScreen(ctx.root.services()));
    ctx.save(ctx.root, QStringLiteral("tos"));
}

// The app-level pages are always dark and Russian: one picture per language setting.
KIVO_PICTURES(appPages)
{
    if (!ctx.dark)
        return;
    KivoVpnApp::State s = test::readyState(ctx);
    s.maintenance = true;
    s.maintenanceMessage = QStringLiteral("Проводятся технические работы. Пожалуйста, попробуйте позже.");
    ctx.root.apply(s);
    ctx.save(ctx.root, QStringLiteral("maintenance"));
    s.lastError = QStringLiteral("NETWORK_ERROR_NEED_VPN");
    ctx.root.apply(s);
    ctx.save(ctx.root, QStringLiteral("profile-error"));
    s.authInitialized = false;
    ctx.root.apply(s);
    ctx.save(ctx.root, QStringLiteral("loading"));
    KivoVpnApp::Options options;
    options.recordSession = [] {};
    KivoVpnApp failed(ctx.root.services(), false, options);
    ctx.save(failed, QStringLiteral("backend-error"));
}

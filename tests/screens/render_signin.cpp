// Pictures of sign-in (both modes), settings, profile, automation and privacy, and the
// bypass list (empty and filled).
#include "screens/auth_screen.h"
#include "screens/automation_privacy_screen.h"
#include "screens/bypass_domains_screen.h"
#include "screens/profile_detail_screen.h"
#include "screens/render_registry.h"
#include "screens/settings_screen.h"
#include "services/auth_service.h"
#include "services/vpn_provider.h"
#include "support/wait.h"
#include "widgets/app_shell.h"
#include "widgets/drop_down.h"
#include "widgets/navigator.h"
#include "widgets/pill_button.h"

#include <QCoreApplication>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>

using namespace kivo;


KIVO_PICTURES(signin)
{
    // Not a guest, so the sign-in screen is the first page; the static_cast relies on that.
    ctx.root.apply(test::readyState(ctx, false));
    Navigator *nav = ctx.root.shell()->navigator();
    auto *auth = static_cast<AuthScreen *>(nav->first());
    auth->findChild<QLineEdit *>(QStringLiteral("emailField"))->setText(QStringLiteral("user@example.com"));
    auth->findChild<QLineEdit *>(QStringLiteral("passwordField"))->setText(QStringLiteral("secret-pass"));
    auth->findChild<QAbstractButton *>(QStringLiteral("agreeBox"))->click();
    ctx.save(ctx.root, QStringLiteral("auth-filled"));
    // The toggle switches the form for the auth-signup picture.
    auth->findChild<PillButton *>(QStringLiteral("modeToggle"))->click();
    ctx.save(ctx.root, QStringLiteral("auth-signup"));
}

KIVO_PICTURES(settings)
{
    // skip() makes the user a guest before the state is applied, so settings and the profile show
    // their guest views.
    ctx.rig.tree().authService().skip();
    ctx.root.apply(test::readyState(ctx, true));
    Navigator *nav = ctx.root.shell()->navigator();
    auto *settings = new SettingsScreen(ctx.root.services());
    nav->push(settings);
    ctx.save(ctx.root, QStringLiteral("settings"));
    // Its end: the last section, the version line and sign-out.
    auto *scroll = settings->findChild<QScrollArea *>(QStringLiteral("settingsScroll"));
    // Scrolled to the maximum for settings-end, then back to 0 before the profile is pushed.
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    ctx.save(ctx.root, QStringLiteral("settings-end"));
    scroll->verticalScrollBar()->setValue(0);
    nav->push(new ProfileDetailScreen(ctx.root.services()));
    ctx.save(ctx.root, QStringLiteral("profile-guest"));
    // The profile is popped, so automation is pushed over settings.
    nav->pop();
    nav->push(new AutomationPrivacyScreen(ctx.root.services()));
    ctx.save(ctx.root, QStringLiteral("automation"));
    // The DNS list open.
    auto *dns = ctx.root.findChild<DropDown *>(QStringLiteral("dnsChoice"));
    dns->showMenu();
    ctx.save(ctx.root, QStringLiteral("automation-dns"));
    // Running deferred deletes removes whatever hiding the menu scheduled for deletion before the
    // bypass page is pushed.
    dns->hideMenu();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    nav->push(new BypassDomainsScreen(ctx.root.services()));
    ctx.save(ctx.root, QStringLiteral("bypass-empty"));
    VpnProvider &vpn = ctx.rig.tree().vpnProvider();
    // A full URL with path and mixed case, a plain domain and a long one; each add is waited for,
    // so the list is filled before the picture.
    for (const char *d : {"https://www.Example.org/path", "youtube.com", "a-very-long-subdomain.of-some-long-domain-name.example.net"})
        test::wait(vpn.addBypassDomain(QString::fromLatin1(d)));
    ctx.save(ctx.root, QStringLiteral("bypass"));
}

// A signed-out profile page as a user who is not a guest sees it offline: no e-mail, no id.
KIVO_PICTURES(profileSignedIn)
{
    // Applied as a guest first; after signOut the same state is applied again, so the root and the
    // open profile follow the signed-out service.
    ctx.root.apply(test::readyState(ctx, true));
    AuthService &auth = ctx.rig.tree().authService();
    Navigator *nav = ctx.root.shell()->navigator();
    auto *page = new ProfileDetailScreen(ctx.root.services());
    nav->push(page);
    // Guest mode off after the push, so the home screen stays below.
    test::wait(auth.signOut());
    ctx.root.apply(test::readyState(ctx, true));
    ctx.save(ctx.root, QStringLiteral("profile"));
}

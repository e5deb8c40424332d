// Pictures of the home screen per connection state, and of its dialogs and sheets.
#include "screens/bonus_dialog.h"
#include "screens/connection_error_notice.h"
#include "screens/home_screen.h"
#include "screens/payment_dialog.h"
#include "screens/promotion_sheet.h"
#include "screens/render_registry.h"
#include "screens/server_picker_sheet.h"
#include "services/marzban_service.h"
#include "widgets/app_shell.h"
#include "widgets/navigator.h"
#include "widgets/overlay.h"
#include "widgets/snack_bar.h"

#include <QCoreApplication>

using namespace kivo;

namespace {

// Returns null when the first page is not a HomeScreen; the blocks then take no pictures.
HomeScreen *showHome(test::PictureContext &ctx)
{
    // The home page of a guest; the pictures' own states are set on the screen.
    ctx.root.apply(test::readyState(ctx, true));
    return qobject_cast<HomeScreen *>(ctx.root.shell()->navigator()->first());
}

// Closes overlays from the top until none is left; after each close, events are processed and
// deferred deletes run, so closed overlays are gone before the next picture.
void closeOverlays(test::PictureContext &ctx)
{
    OverlayHost *host = ctx.root.shell()->overlays();
    while (host->top()) {
        host->top()->close();
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// The panel account for shots that have one: active, about 1.2 GB used, one link.
MarzbanUser panelUser()
{
    MarzbanUser u;
    u.status = QStringLiteral("active");
    u.usedTraffic = 1288490188; // 1.2 GB
    u.links = {QStringLiteral("vless://id@de.example.net:443#Germany")};
    return u;
}

} // namespace

KIVO_PICTURES(home)
{
    HomeScreen *home = showHome(ctx);
    if (!home)
        return;
    // One row per picture: name, connection status, error text (null for none), and whether a
    // panel user and premium are set.
    struct Shot {
        const char *name;
        VpnStatus status;
        const char *error;
        bool account;
        bool premium;
    };
    const Shot shots[] = {
        {"home-disconnected", VpnStatus::disconnected, nullptr, false, false},
        {"home-connecting", VpnStatus::connecting, nullptr, true, false},
        {"home-connected", VpnStatus::connected, nullptr, true, false},
        {"home-connected-premium", VpnStatus::connected, nullptr, true, true},
        {"home-disconnecting", VpnStatus::disconnecting, nullptr, true, false},
        {"home-error", VpnStatus::error, "engine_failed", true, false},
        {"home-limit", VpnStatus::error, "limit_reached", true, false},
    };
    for (const Shot &shot : shots) {
        // A fresh State per row, so nothing from the previous row carries over;
        // home-connected-premium differs from home-connected only in hasPremium.
        HomeScreen::State st;
        st.status = shot.status;
        if (shot.error)
            st.errorMessage = QString::fromLatin1(shot.error);
        if (shot.account) {
            st.panelUser = panelUser();
            st.locationName = QStringLiteral("Germany");
        }
        st.hasPremium = shot.premium;
        home->apply(st);
        ctx.save(ctx.root, QString::fromLatin1(shot.name));
    }
    // Why: the reason in the window's snack bar, over the error heading.
    HomeScreen::State failed;
    failed.status = VpnStatus::error;
    failed.errorMessage = QStringLiteral("Exception: The kill switch could not be set, traffic may not be blocked: 127.0.0.1:1 not "
                                         "set on every desktop (KDE's proxy settings: /home/user/.config/kioslaverc is locked down)");
    home->apply(failed);
    // The reason goes to the window's snack bar; the flag is true only when the picture's language
    // is ru.
    ConnectionErrorNotice::tell(ctx.root.shell()->snackBars(), *failed.errorMessage, ctx.lang == QStringLiteral("ru"));
    ctx.save(ctx.root, QStringLiteral("home-error-reason"));
    // Cleared so the snack bar does not appear in home-verify-email.
    ctx.root.shell()->snackBars()->clear();

    HomeScreen::State verify;
    verify.verifyEmail = true;
    home->apply(verify);
    ctx.save(ctx.root, QStringLiteral("home-verify-email"));
    // Leaves the home screen in a default state after its last picture.
    home->apply(HomeScreen::State{});
}

KIVO_PICTURES(homeDialogs)
{
    HomeScreen *home = showHome(ctx);
    if (!home)
        return;
    HomeScreen::State st;
    st.panelUser = panelUser();
    st.locationName = QStringLiteral("Germany");
    home->apply(st);
    OverlayHost *host = ctx.root.shell()->overlays();

    MarzbanServerConfig de, nl, us;
    de.name = QStringLiteral("Germany");
    nl.name = QStringLiteral("Netherlands");
    us.name = QStringLiteral("USA Premium");
    us.isPremium = true;
    // The picker lists the Marzban service's servers, so they are set before showServerPicker; us
    // is the premium one.
    ctx.rig.tree().marzbanService().updateServers({de, nl, us});
    home->showServerPicker();
    ctx.save(ctx.root, QStringLiteral("server-picker"));
    closeOverlays(ctx);

    host->showDialog(new PaymentDialog(ctx.root.services(), PaymentDialog::Variant::home, home), false);
    ctx.save(ctx.root, QStringLiteral("payment-dialog"));
    // Each dialog or sheet is closed before the next, so each picture shows a single overlay.
    closeOverlays(ctx);

    // A bonus of 75; the flag is true only for ru, as with the error notice.
    host->showDialog(new BonusDialog(75, ctx.lang == QStringLiteral("ru")), true);
    ctx.save(ctx.root, QStringLiteral("bonus-dialog"));
    closeOverlays(ctx);

    home->showPromotion();
    ctx.save(ctx.root, QStringLiteral("promotion-sheet"));
    closeOverlays(ctx);

    // The notice text is chosen by ctx.lang here, not through the language service.
    home->showNotice(ctx.lang == QStringLiteral("ru") ? QStringLiteral("Оплата прошла успешно!")
                                                      : QStringLiteral("Payment successful!"));
    ctx.save(ctx.root, QStringLiteral("home-notice"));
}

// The picture blocks' registry and the state they start from.
#include "screens/render_registry.h"
#include "services/vpn_provider.h"
#include "support/wait.h"

#include <QCoreApplication>

namespace kivo::test {

// Sets the provider's theme and waits for it before the state is built, so notices shown later
// already use the picture's theme; configuration, language and authentication are all marked
// ready.
KivoVpnApp::State readyState(const PictureContext &ctx, bool guest)
{
    wait(ctx.rig.tree().vpnProvider().setTheme(ctx.dark));
    KivoVpnApp::State s;
    s.configLoaded = true;
    s.langLoaded = true;
    s.authInitialized = true;
    s.guest = guest;
    s.dark = ctx.dark;
    s.locale = ctx.lang;
    return s;
}

std::vector<std::pair<const char *, PictureFn>> &pictureRegistry()
{
    // Function-local static, so the vector exists before any PictureRegistration adds to it,
    // whatever order the files' static objects are built in.
    static std::vector<std::pair<const char *, PictureFn>> r;
    return r;
}

bool runPictures(const QString &lang, bool dark, const ShotFn &shot)
{
    bool ok = true;
    for (const auto &[blockName, fn] : pictureRegistry()) {
        // A fresh rig and root for each block, so one block's sign-ins, pushed pages and settings
        // never carry into the next.
        ScreenRig rig;
        rig.setLanguage(lang);
        KivoVpnApp::Options options;
        options.recordSession = [] {};
        KivoVpnApp root(rig.services(), true, options);
        PictureContext ctx{rig, root, dark, lang, {}};
        ctx.save = [&](QWidget &w, const QString &name) {
            w.resize(400, 800);
            w.show();
            // Layouts that depend on widths settle over a few passes.
            for (int pass = 0; pass < 3; ++pass)
                QCoreApplication::processEvents();
            const bool done = shot(ctx, w, name);
            // ok can only turn false; a failed write marks the run but the remaining pictures and
            // blocks still run.
            ok = ok && done;
            return done;
        };
        fn(ctx);
    }
    return ok;
}

} // namespace kivo::test

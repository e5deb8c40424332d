#pragma once
// Pictures of the screens: each screen area adds its own file with one or more
// KIVO_PICTURES blocks; render_screens runs them all in both themes and both languages.

#include "screens/kivo_vpn_app.h"
#include "screens/screen_rig.h"

#include <QString>

#include <functional>
#include <vector>

namespace kivo::test {

struct PictureContext {
    ScreenRig &rig;
    KivoVpnApp &root; // shows the application proper in the theme and language below
    bool dark;
    QString lang;
    // Shows `w` (the root, or a widget of its own) at 400 x 800 and writes
    // "<name>-<dark|light>-<lang>.png"; false when it cannot be written.
    std::function<bool(QWidget &w, const QString &name)> save;
};

// The application proper in the picture's theme and language, with or without a guest;
// the provider's theme is set to match, so that its notices keep the picture's theme.
KivoVpnApp::State readyState(const PictureContext &ctx, bool guest = false);

using PictureFn = void (*)(PictureContext &);
std::vector<std::pair<const char *, PictureFn>> &pictureRegistry();

// Runs every picture block in `lang` and the theme `dark`, each on services of its own.
// `shot` gets each picture's widget and name once it is shown at 400 x 800 and its
// layouts have settled; false from it marks the run as failed.
using ShotFn = std::function<bool(PictureContext &ctx, QWidget &w, const QString &name)>;
bool runPictures(const QString &lang, bool dark, const ShotFn &shot);

struct PictureRegistration {
    PictureRegistration(const char *name, PictureFn fn) { pictureRegistry().emplace_back(name, fn); }
};

} // namespace kivo::test

#define KIVO_PICTURES_CAT2(a, b) a##b
#define KIVO_PICTURES_CAT(a, b) KIVO_PICTURES_CAT2(a, b)
#define KIVO_PICTURES(name)                                                                                          \
    static void KIVO_PICTURES_CAT(pictures_, name)(kivo::test::PictureContext &);                                   \
    static const kivo::test::PictureRegistration KIVO_PICTURES_CAT(pictureReg_, name)(                              \
        #name, &KIVO_PICTURES_CAT(pictures_, name));                                                                 \
    static void KIVO_PICTURES_CAT(pictures_, name)(kivo::test::PictureContext & ctx)

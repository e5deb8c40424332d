// Renders every screen in both themes and both languages into PNG files:
//   render_screens OUT_DIR
// The services run offline; each picture block (render_*.cpp) shows its screens in the
// state that calls for them.
#include "screens/render_registry.h"
#include "services/vpn_provider.h"
#include "support/wait.h"
#include "theme/app_theme.h"
#include "widgets/frame_clock.h"

#include <QApplication>
#include <QDir>
#include <QTextStream>

using namespace kivo;

namespace kivo::test {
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
    static std::vector<std::pair<const char *, PictureFn>> r;
    return r;
}
} // namespace kivo::test

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc < 2) {
        QTextStream(stderr) << "usage: render_screens OUT_DIR\n";
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    QDir().mkpath(out.path());
    AppTheme::prepareApplication();
    FrameClock::instance().setAnimationsEnabled(false);

    int written = 0;
    bool failed = false;
    for (const QString lang : {QStringLiteral("ru"), QStringLiteral("en")}) {
        for (const bool dark : {true, false}) {
            for (const auto &[blockName, fn] : test::pictureRegistry()) {
                test::ScreenRig rig;
                rig.setLanguage(lang);
                KivoVpnApp::Options options;
                options.recordSession = [] {};
                KivoVpnApp root(rig.services(), true, options);
                test::PictureContext ctx{rig, root, dark, lang, {}};
                ctx.save = [&](QWidget &w, const QString &name) {
                    w.resize(400, 800);
                    w.show();
                    // Layouts that depend on widths settle over a few passes.
                    for (int pass = 0; pass < 3; ++pass)
                        QCoreApplication::processEvents();
                    const QString file =
                        out.filePath(QStringLiteral("%1-%2-%3.png").arg(name, dark ? "dark" : "light", lang));
                    if (!w.grab().save(file)) {
                        QTextStream(stderr) << "cannot write " << file << "\n";
                        failed = true;
                        return false;
                    }
                    ++written;
                    return true;
                };
                fn(ctx);
            }
        }
    }
    QTextStream(stdout) << "render_screens: " << written << " pictures in " << out.path() << "\n";
    return failed ? 1 : 0;
}

// Renders every screen in both themes and both languages into PNG files:
//   render_screens OUT_DIR
// The services run offline; each page is shown in the state that calls for it.
#include "screens/kivo_vpn_app.h"
#include "screens/screen_rig.h"
#include "screens/tos_screen.h"
#include "theme/app_theme.h"
#include "widgets/app_shell.h"
#include "widgets/frame_clock.h"
#include "widgets/navigator.h"

#include <QApplication>
#include <QDir>
#include <QTextStream>

#include <functional>

using namespace kivo;

namespace {

KivoVpnApp::State readyState(bool dark, const QString &lang)
{
    KivoVpnApp::State s;
    s.configLoaded = true;
    s.langLoaded = true;
    s.authInitialized = true;
    s.dark = dark;
    s.locale = lang;
    return s;
}

} // namespace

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
    const auto save = [&](QWidget &w, const QString &name) {
        w.resize(400, 800);
        w.show();
        QCoreApplication::processEvents();
        const QString file = out.filePath(name + QStringLiteral(".png"));
        if (!w.grab().save(file)) {
            QTextStream(stderr) << "cannot write " << file << "\n";
            return false;
        }
        ++written;
        return true;
    };

    for (const QString lang : {QStringLiteral("ru"), QStringLiteral("en")}) {
        for (const bool dark : {true, false}) {
            test::ScreenRig rig;
            rig.setLanguage(lang);
            const QString suffix = QStringLiteral("-%1-%2").arg(dark ? "dark" : "light", lang);
            KivoVpnApp::Options options;
            options.recordSession = [] {};
            KivoVpnApp root(rig.services(), true, options);

            // The application proper.
            KivoVpnApp::State s = readyState(dark, lang);
            root.apply(s);
            if (!save(root, QStringLiteral("auth") + suffix))
                return 1;
            root.shell()->navigator()->push(new TosScreen(root.services()));
            if (!save(root, QStringLiteral("tos") + suffix))
                return 1;
            root.shell()->navigator()->pop();
            s.guest = true;
            root.apply(s);
            if (!save(root, QStringLiteral("home") + suffix))
                return 1;

            // The app-level pages are always dark: one picture per language.
            if (!dark)
                continue;
            s.maintenance = true;
            s.maintenanceMessage = QStringLiteral("Проводятся технические работы. Пожалуйста, попробуйте позже.");
            root.apply(s);
            if (!save(root, QStringLiteral("maintenance-") + lang))
                return 1;
            s.lastError = QStringLiteral("NETWORK_ERROR_NEED_VPN");
            root.apply(s);
            if (!save(root, QStringLiteral("profile-error-") + lang))
                return 1;
            s.authInitialized = false;
            root.apply(s);
            if (!save(root, QStringLiteral("loading-") + lang))
                return 1;
            KivoVpnApp failed(rig.services(), false, options);
            if (!save(failed, QStringLiteral("backend-error-") + lang))
                return 1;
        }
    }
    QTextStream(stdout) << "render_screens: " << written << " pictures in " << out.path() << "\n";
    return 0;
}

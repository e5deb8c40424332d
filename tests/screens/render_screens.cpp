// Renders every screen in both themes and both languages into PNG files:
//   render_screens OUT_DIR
// The services run offline; each picture block (render_*.cpp) shows its screens in the
// state that calls for them.
#include "screens/render_registry.h"
#include "theme/app_theme.h"
#include "widgets/frame_clock.h"

#include <QApplication>
#include <QDir>
#include <QTextStream>

using namespace kivo;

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
            const bool ok = test::runPictures(lang, dark, [&](test::PictureContext &, QWidget &w, const QString &name) {
                const QString file = out.filePath(QStringLiteral("%1-%2-%3.png").arg(name, dark ? "dark" : "light", lang));
                if (!w.grab().save(file)) {
                    QTextStream(stderr) << "cannot write " << file << "\n";
                    return false;
                }
                ++written;
                return true;
            });
            failed = failed || !ok;
        }
    }
    QTextStream(stdout) << "render_screens: " << written << " pictures in " << out.path() << "\n";
    return failed ? 1 : 0;
}

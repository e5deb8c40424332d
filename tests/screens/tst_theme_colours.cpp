// Every screen, dialog and sheet of the pictures, built in the dark theme, switched live to
// the light theme and back: in each state no visible widget paints with a colour that the
// toolkit's default palette has for a role the theme sets, nor with a colour of the other
// mode that the shown mode lacks (a widget that took its colours once, before it sat in
// the themed window or before the switch, paints with those), and no desktop scroll bar
// shows. Every field that takes typed text keeps the theme's fallback face.
#include "screens/paint_recorder.h"
#include "screens/render_registry.h"
#include "services/vpn_provider.h"
#include "support/wait.h"
#include "core/log.h"
#include "theme/app_theme.h"
#include "widgets/app_shell.h"
#include "widgets/frame_clock.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QLineEdit>
#include <QMap>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QStyle>
#include <QTest>
#include <QTextEdit>

#include <functional>

using namespace kivo;

namespace {

struct RoleName {
    QPalette::ColorRole role;
    const char *name;
};

// The roles the theme's palette sets.
constexpr RoleName kThemedRoles[] = {
    {QPalette::Window, "Window"},           {QPalette::WindowText, "WindowText"},
    {QPalette::Base, "Base"},               {QPalette::AlternateBase, "AlternateBase"},
    {QPalette::Button, "Button"},           {QPalette::ButtonText, "ButtonText"},
    {QPalette::Text, "Text"},               {QPalette::PlaceholderText, "PlaceholderText"},
    {QPalette::Mid, "Mid"},                 {QPalette::Highlight, "Highlight"},
    {QPalette::HighlightedText, "HighlightedText"}, {QPalette::BrightText, "BrightText"},
    {QPalette::Link, "Link"},               {QPalette::ToolTipBase, "ToolTipBase"},
    {QPalette::ToolTipText, "ToolTipText"},
};

constexpr QPalette::ColorGroup kGroups[] = {QPalette::Active, QPalette::Inactive, QPalette::Disabled};

// Every colour one mode of the theme has, with the fixed colours screens use directly.
QSet<QRgb> themeColours(bool dark)
{
    const Theme t = AppTheme::theme(dark);
    QSet<QRgb> c;
    const QPalette p = t.palette();
    for (const RoleName &r : kThemedRoles)
        for (QPalette::ColorGroup g : kGroups)
            c.insert(p.color(g, r.role).rgba());
    for (const QColor &x : {t.pageBackground, t.cardFill, t.divider, t.text, t.hint, t.canvas, t.sheetBackground,
                            t.scheme.primary, t.scheme.onPrimary, t.scheme.secondary, t.scheme.onSecondary,
                            t.scheme.error, t.scheme.onError, t.scheme.surface, t.scheme.onSurface,
                            t.scheme.background, t.scheme.onBackground})
        c.insert(x.rgba());
    for (QRgb x : {Palette::primary, Palette::cyan, Palette::red, Palette::green, Palette::darkCard, Palette::muted,
                   Palette::secondaryText, Palette::appPage, Palette::orange, Palette::darkSurface})
        c.insert(x);
    for (QColor x : {QColor(Qt::white), QColor(Qt::black), QColor(Qt::transparent)})
        c.insert(x.rgba());
    return c;
}

QString hex(QRgb c)
{
    return QStringLiteral("#%1").arg(c, 8, 16, QLatin1Char('0'));
}

QString describe(const QWidget *w)
{
    QStringList parts;
    for (const QWidget *p = w; p && parts.size() < 4; p = p->parentWidget()) {
        if (p != w && p->objectName().isEmpty())
            continue;
        parts.prepend(QString::fromLatin1(p->metaObject()->className()) +
                      (p->objectName().isEmpty() ? QString() : QLatin1Char('#') + p->objectName()));
    }
    return parts.join(QStringLiteral(" > "));
}

bool within(const QWidget *w, const QString &name)
{
    for (const QWidget *p = w; p; p = p->parentWidget())
        if (p->objectName() == name)
            return true;
    return false;
}

} // namespace

class TstThemeColours : public QObject {
    Q_OBJECT

    // The toolkit's own colours, before anything is themed: colour -> the role that has it.
    QMap<QRgb, QString> m_defaults;

    // What a widget must not paint with while `dark` is shown.
    QMap<QRgb, QString> forbidden(bool dark) const
    {
        const QSet<QRgb> allowed = themeColours(dark);
        QMap<QRgb, QString> out;
        for (auto it = m_defaults.cbegin(); it != m_defaults.cend(); ++it)
            if (!allowed.contains(it.key()))
                out.insert(it.key(), QStringLiteral("the toolkit's ") + it.value());
        const QSet<QRgb> other = themeColours(!dark);
        for (QRgb c : other)
            if (!allowed.contains(c) && !out.contains(c))
                out.insert(c, dark ? QStringLiteral("a colour of the light theme") : QStringLiteral("a colour of the dark theme"));
        return out;
    }

    // Every visible widget of every window on screen, against what `dark` forbids.
    QStringList check(const QString &state, bool dark) const
    {
        QCoreApplication::processEvents();
        const QMap<QRgb, QString> bad = forbidden(dark);
        QStringList found;
        for (QWidget *top : QApplication::topLevelWidgets()) {
            if (!top->isVisible())
                continue;
            QList<QWidget *> widgets{top};
            widgets += top->findChildren<QWidget *>();
            for (QWidget *w : widgets) {
                // The loading page is the toolkit's default look on purpose.
                if (!w->isVisible() || within(w, QStringLiteral("loadingPage")))
                    continue;
                for (QRgb c : test::paintedColours(w)) {
                    if (bad.contains(c))
                        found << QStringLiteral("%1: %2 paints %3, %4").arg(state, describe(w), hex(c), bad.value(c));
                }
            }
        }
        return found;
    }

    // The root's live switch, as a change of the provider's dark flag makes it.
    static void switchTheme(test::PictureContext &ctx, bool dark)
    {
        KivoVpnApp::State s;
        s.configLoaded = s.langLoaded = s.authInitialized = true;
        s.guest = ctx.root.firstScreen() == KivoVpnApp::FirstScreen::home;
        s.dark = dark;
        s.locale = ctx.lang;
        ctx.root.apply(s);
        // The provider follows, so that its next notice leaves the root as it is.
        test::wait(ctx.rig.tree().vpnProvider().setTheme(dark));
    }

    // Runs every picture block in `lang`, built dark; `atState` sees each picture dark,
    // switched live to light, and switched back. How many states it saw.
    int forEachState(const QString &lang, const std::function<void(const QString &state, bool dark)> &atState)
    {
        int states = 0;
        test::runPictures(lang, true, [&](test::PictureContext &ctx, QWidget &w, const QString &name) {
            atState(name + QStringLiteral(" dark"), true);
            ++states;
            // The app-level pages stay dark whatever the setting.
            if (&w != &ctx.root || ctx.root.shown() != KivoVpnApp::Shown::app)
                return true;
            switchTheme(ctx, false);
            atState(name + QStringLiteral(" light, switched live"), false);
            switchTheme(ctx, true);
            atState(name + QStringLiteral(" dark, switched back"), true);
            states += 2;
            return true;
        });
        return states;
    }

private Q_SLOTS:
    void initTestCase()
    {
        Log::setConsoleEnabled(false);
        const auto take = [this](const QPalette &p) {
            for (const RoleName &r : kThemedRoles)
                for (QPalette::ColorGroup g : kGroups)
                    m_defaults.insert(p.color(g, r.role).rgba(), QLatin1String(r.name));
        };
        take(QApplication::palette());
        AppTheme::prepareApplication();
        take(QApplication::palette());
        take(QApplication::style()->standardPalette());
        FrameClock::instance().setAnimationsEnabled(false);
    }

    void everyPictureFollowsTheTheme_data()
    {
        QTest::addColumn<QString>("lang");
        QTest::newRow("ru") << "ru";
        QTest::newRow("en") << "en";
    }

    void everyPictureFollowsTheTheme()
    {
        QFETCH(QString, lang);
        QStringList found;
        const int states = forEachState(lang, [&](const QString &state, bool dark) { found << check(state, dark); });
        QVERIFY(states > 50);
        found.removeDuplicates();
        QVERIFY2(found.isEmpty(), qPrintable(QStringLiteral("\n") + found.join(QLatin1Char('\n'))));
    }

    // Scrolling pages show the kit's thin bar while they scroll, never the desktop's.
    void noDesktopScrollBar()
    {
        QStringList found;
        forEachState(QStringLiteral("ru"), [&](const QString &state, bool) {
            for (QWidget *top : QApplication::topLevelWidgets()) {
                for (QScrollBar *bar : top->findChildren<QScrollBar *>()) {
                    if (bar->isVisible())
                        found << state + QStringLiteral(": ") + describe(bar);
                }
            }
        });
        found.removeDuplicates();
        QVERIFY2(found.isEmpty(), qPrintable(QStringLiteral("\n") + found.join(QLatin1Char('\n'))));
    }

    // Typed text is drawn in the field's own font: where the desktop lacks its default
    // face (Segoe UI under Wine) that font must fall back to Inter, as the plain roles do,
    // and never to a substitute of the system's choosing (in which Qt under Wine draws
    // no typed text at all).
    void everyTextFieldFallsBackToInter()
    {
        QStringList found;
        QSet<QString> fields;
        forEachState(QStringLiteral("en"), [&](const QString &state, bool) {
            for (QWidget *top : QApplication::topLevelWidgets()) {
                for (QWidget *w : top->findChildren<QWidget *>()) {
                    if (!w->isVisible())
                        continue;
                    QFont font = w->font();
                    if (auto *many = qobject_cast<QTextEdit *>(w))
                        font = many->document()->defaultFont();
                    else if (auto *plain = qobject_cast<QPlainTextEdit *>(w))
                        font = plain->document()->defaultFont();
                    else if (!qobject_cast<QLineEdit *>(w) && !qobject_cast<QAbstractSpinBox *>(w))
                        continue;
                    fields.insert(describe(w));
                    if (font.families().value(font.families().size() - 1) != AppTheme::interFamily())
                        found << QStringLiteral("%1: %2 types in %3").arg(state, describe(w), font.families().join(QStringLiteral(", ")));
                }
            }
        });
        // The sign-in's address and password, the bypass list's entry, the chats' inputs.
        QVERIFY2(fields.size() >= 4, qPrintable(QStringList(fields.begin(), fields.end()).join(QStringLiteral("; "))));
        found.removeDuplicates();
        QVERIFY2(found.isEmpty(), qPrintable(QStringLiteral("\n") + found.join(QLatin1Char('\n'))));
    }
};

QTEST_MAIN(TstThemeColours)
#include "tst_theme_colours.moc"

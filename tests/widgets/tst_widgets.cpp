/*
 * Drives the app's widgets under a frame clock that moves only when a test calls advance(), so
 * navigator transitions, overlay slides, snack bars, switch knobs and scroll-bar fades are checked
 * at exact moments. The FrameClock singleton is shared by all tests: init() sets it to manual with
 * animations on and no watched window, and cleanup() resets it and runs pending deferred deletes
 * so no state carries over. The anonymous-namespace helpers send synthetic drags, clicks and keys.
 * Colour tests grab widgets into images and compare single pixels with theme values.
 */
#include "theme/app_theme.h"
#include "widgets/app_shell.h"
#include "widgets/card.h"
#include "widgets/drop_down.h"
#include "widgets/elided_label.h"
#include "widgets/frame_clock.h"
#include "widgets/list_row.h"
#include "widgets/navigator.h"
#include "widgets/overlay.h"
#include "widgets/pill_button.h"
#include "widgets/material_icon.h"
#include "widgets/pull_to_refresh.h"
#include "widgets/scroll_view.h"
#include "widgets/snack_bar.h"
#include "widgets/spinner.h"
#include "widgets/switch.h"

#include <QApplication>
#include <QFontInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <QWheelEvent>

using namespace kivo;

namespace {

// Shorthand for the one clock that every test reconfigures.
FrameClock &frameClock() { return FrameClock::instance(); }

void flushDeletes()
{
    // Closed pages and overlays are removed through deferred deletion. Running the queued
    // DeferredDelete events now makes the QPointers that tracked them read null straight away.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Mouse events through the application, so that its event filters see them as they
// would see real ones.
void mouse(QWidget *w, QEvent::Type type, QPoint pos, Qt::MouseButtons buttons)
{
    // Press and release name the left button. A move names none and reports held buttons only
    // through `buttons`, which is why a release passes Qt::NoButton: nothing is held afterwards.
    const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    // The global position is mapped from the widget, so handlers that read globalPosition see the
    // same point as the local one.
    QMouseEvent e(type, QPointF(pos), QPointF(w->mapToGlobal(pos)), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}

void drag(QWidget *w, QPoint from, int dy)
{
    mouse(w, QEvent::MouseButtonPress, from, Qt::LeftButton);
    // Four moves at a quarter, half, three quarters and all of the distance. With dy 120 the
    // pointer passes 30, 60, 90 and 120 px below the start before the release.
    for (int step = 1; step <= 4; ++step)
        mouse(w, QEvent::MouseMove, from + QPoint(0, dy * step / 4), Qt::LeftButton);
    mouse(w, QEvent::MouseButtonRelease, from + QPoint(0, dy), Qt::NoButton);
}

Page *page(const QString &title)
{
    // Created with no parent; the navigator takes the page when it is pushed.
    auto *p = new Page;
    p->setTitle(title);
    return p;
}

enum class Input { mouse, space, enter };

void activate(QWidget *w, Input input)
{
    switch (input) {
    // Clicking at the centre keeps the click inside the widget's hit area.
    case Input::mouse: QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center()); break;
    case Input::space: QTest::keyClick(w, Qt::Key_Space); break;
    case Input::enter: QTest::keyClick(w, Qt::Key_Return); break;
    }
}

// A themed window whose scrolling page holds content five times its height.
struct TallPage {
    TallPage()
    {
        // true selects the dark theme here, the same flag switchColours passes as `dark`.
        AppTheme::apply(&window, AppTheme::theme(true));
        view->setWidget(content);
        // 2000 px of content in a 400 px view is five view heights, leaving plenty to scroll.
        content->setMinimumHeight(2000);
        view->setGeometry(0, 0, 300, 400);
        window.resize(300, 400);
        window.show();
    }
    QWidget window;
    // Members are initialised in declaration order, so window exists before view is built with it
    // as parent. content stays parentless until setWidget in the constructor gives it to the view.
    ScrollView *view = new ScrollView(&window);
    QWidget *content = new QWidget;
};

} // namespace

// Registering the metatype lets Input be used as a QTest data column and read back with QFETCH.
Q_DECLARE_METATYPE(Input)

class TestWidgets : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        frameClock().setManual(true);
        frameClock().setAnimationsEnabled(true);
        // Clears any window a previous test watched, so hiding or destroying that window cannot
        // pause the clock here.
        frameClock().watchWindow(nullptr);
    }
    void cleanup()
    {
        frameClock().watchWindow(nullptr);
        frameClock().setManual(true);
        flushDeletes();
    }

    // The frame clock.
    void animationRunsToItsEndAndFinishesOnce()
    {
        QObject owner;
        QList<double> values;
        Animation a(&owner, [&](double v) { values.append(v); });
        QSignalSpy finished(&a, &Animation::finished);
        // With 200 ms and easeOut, 100 ms in leaves the value strictly between 0 and 1.
        a.start(200, Easing::easeOut);
        frameClock().advance(100);
        QVERIFY(a.isRunning());
        QVERIFY(a.value() > 0 && a.value() < 1);
        // This overshoots by 300 ms. The last value must still be exactly 1.0, and finished must
        // fire only once.
        frameClock().advance(400);
        QVERIFY(!a.isRunning());
        QCOMPARE(values.last(), 1.0);
        QCOMPARE(finished.count(), 1);
        // The value never goes backwards: easeOut rises steadily to 1 and does not overshoot.
        QVERIFY(std::is_sorted(values.begin(), values.end()));
        QCOMPARE(frameClock().runningCount(), 0);
    }

    void clockTicksOnlyWhileSomethingAnimates()
    {
        // Automatic mode, so isTicking() reflects a real timer.
        frameClock().setManual(false);
        QVERIFY(!frameClock().isTicking());
        QObject owner;
        Animation a(&owner);
        a.start(10000);
        QVERIFY(frameClock().isTicking());
        a.stop();
        QVERIFY(!frameClock().isTicking());
        a.start(10000);
        {
            // Destroyed while running: its destructor must unregister it, or the clock would keep
            // ticking after `a` stops.
            Animation gone(&owner);
            gone.start(10000);
        }
        a.stop();
        QVERIFY(!frameClock().isTicking()); // a deleted running animation leaves nothing behind
    }

    void clockPausesWhileWindowIsAway_data()
    {
        QTest::addColumn<bool>("minimise");
        QTest::newRow("hidden") << false;
        QTest::newRow("minimised") << true;
    }
    void clockPausesWhileWindowIsAway()
    {
        QFETCH(bool, minimise);
        QWidget window;
        window.show();
        frameClock().watchWindow(&window);
        QObject owner;
        Animation a(&owner);
        a.start(1000, Easing::linear);
        frameClock().advance(400);
        const double before = a.value();

        // Hiding and minimising are the two ways a window goes away.
        auto away = [&] { minimise ? window.setWindowState(Qt::WindowMinimized) : window.hide(); };
        auto back = [&] { minimise ? window.setWindowState(Qt::WindowNoState) : window.show(); };

        // The first half checks that the real timer stops and restarts. The second half, in manual
        // mode, checks that the value freezes.
        frameClock().setManual(false);
        away();
        QVERIFY(!frameClock().isTicking());
        back();
        QVERIFY(frameClock().isTicking());

        frameClock().setManual(true);
        // Restarted from 0 with linear easing, 400 ms gives the same value as before, 0.4.
        a.start(1000, Easing::linear);
        frameClock().advance(400);
        away();
        // 5000 ms pass while the window is away, and none of it may move the animation.
        frameClock().advance(5000);
        QCOMPARE(a.value(), before);
        back();
        QVERIFY(a.isRunning());
        // One 16 ms frame adds 16/1000 = 0.016, inside the 0.05 margin. This proves the time away
        // was not counted on return.
        frameClock().advance(16);
        QVERIFY(a.value() > before && a.value() < before + 0.05);
        frameClock().advance(1000);
        QCOMPARE(a.value(), 1.0);
    }

    void animationsOffJumpToTheEnd()
    {
        // Only this test turns animations off. init() turns them back on before the next test.
        frameClock().setAnimationsEnabled(false);
        QObject owner;
        double last = -1;
        Animation a(&owner, [&](double v) { last = v; });
        QSignalSpy finished(&a, &Animation::finished);
        // start() must deliver the final value and finished at once, with nothing left for the
        // clock to run.
        a.start(300);
        QCOMPARE(last, 1.0);
        QCOMPARE(finished.count(), 1);
        QVERIFY(!a.isRunning());
        QCOMPARE(frameClock().runningCount(), 0);
    }

    // The navigator.
    void navigatorKeepsPushedPageOverReplacedFirst()
    {
        Navigator nav;
        nav.resize(400, 800);
        nav.show();
        QPointer<Page> loading = page("loading");
        // On an empty navigator, replaceFirst puts the page at the bottom.
        nav.replaceFirst(loading);
        QPointer<Page> settings = page("settings");
        nav.push(settings);
        // The transition time plus 32 ms (two frames of slack) lets the push finish.
        frameClock().advance(Navigator::kTransitionMs + 32);
        QPointer<Page> home = page("home");
        QSignalSpy changed(&nav, &Navigator::currentChanged);
        // The first page is replaced under a page that stays on top. The current page does not
        // change, so currentChanged must not fire. The old first page is deleted.
        nav.replaceFirst(home);
        flushDeletes();

        QVERIFY(!loading);
        QCOMPARE(nav.depth(), 2);
        QCOMPARE(nav.first(), home.data());
        QCOMPARE(nav.current(), settings.data());
        QCOMPARE(changed.count(), 0);
        QVERIFY(settings->isVisible());
        QVERIFY(!home->isVisible());
        QVERIFY(settings->isBackVisible());
        QVERIFY(!home->isBackVisible());

        nav.pop();
        frameClock().advance(Navigator::kTransitionMs + 32);
        flushDeletes();
        QVERIFY(!settings);
        QCOMPARE(nav.current(), home.data());
        QVERIFY(home->isVisible());
        QVERIFY(!home->isBackVisible());
        // After the pop transition, home fills the navigator with no slide offset left over.
        QCOMPARE(home->geometry(), nav.rect());
    }

    void navigatorPopsAndDeletes_data()
    {
        QTest::addColumn<int>("pushed");
        QTest::addColumn<bool>("toFirst");
        QTest::addColumn<int>("depthAfter");
        // pushed counts pages above "first". For example, two pushed gives depth 3, and one pop
        // leaves 2.
        QTest::newRow("pop one of three") << 2 << false << 2;
        QTest::newRow("pop to first from four") << 3 << true << 1;
        // At depth 1, both pop and popToFirst do nothing.
        QTest::newRow("pop on the first page stays") << 0 << false << 1;
        QTest::newRow("pop to first on the first page stays") << 0 << true << 1;
    }
    void navigatorPopsAndDeletes()
    {
        QFETCH(int, pushed);
        QFETCH(bool, toFirst);
        QFETCH(int, depthAfter);
        Navigator nav;
        nav.resize(400, 800);
        nav.show();
        nav.push(page("first"));
        QList<QPointer<Page>> pages;
        for (int i = 0; i < pushed; ++i) {
            pages.append(page(QString::number(i)));
            nav.push(pages.last());
            frameClock().advance(Navigator::kTransitionMs + 32);
        }
        toFirst ? nav.popToFirst() : nav.pop();
        frameClock().advance(Navigator::kTransitionMs + 32);
        flushDeletes();
        QCOMPARE(nav.depth(), depthAfter);
        // pages[i] sits at position i + 1, so it survives only if i + 1 < depthAfter. With two
        // pushed and depthAfter 2, pages[0] stays and pages[1] is deleted.
        for (int i = 0; i < pushed; ++i)
            QCOMPARE(bool(pages[i]), i < depthAfter - 1);
        for (int i = 0; i < nav.depth(); ++i) {
            // Only pages above the first show a back button. Only the top page is visible.
            QCOMPARE(nav.at(i)->isBackVisible(), i > 0);
            QCOMPARE(nav.at(i)->isVisible(), i == nav.depth() - 1);
        }
    }

    // The overlays.
    void overlayDismissal_data()
    {
        QTest::addColumn<bool>("sheet");
        QTest::addColumn<bool>("dismissible");
        QTest::addColumn<bool>("byEscape");
        // Every combination gives 2 × 2 × 2 = 8 rows.
        for (bool sheet : {true, false}) {
            for (bool dismissible : {true, false}) {
                for (bool esc : {true, false}) {
                    QTest::addRow("%s %s by %s", sheet ? "sheet" : "dialog", dismissible ? "dismissible" : "fixed",
                                  esc ? "Esc" : "scrim")
                        << sheet << dismissible << esc;
                }
            }
        }
    }
    void overlayDismissal()
    {
        QFETCH(bool, sheet);
        QFETCH(bool, dismissible);
        QFETCH(bool, byEscape);
        QWidget window;
        window.resize(400, 800);
        auto *host = new OverlayHost(&window);
        host->setGeometry(window.rect());
        window.show();
        auto *content = new QLabel(QStringLiteral("content"));
        content->setMinimumHeight(200);
        Overlay *o = sheet ? host->showSheet(content, dismissible) : host->showDialog(content, dismissible);
        // Waits for the slide-in so the overlay is fully shown before the dismissal is tried.
        frameClock().advance(Overlay::kSlideMs + 32);
        QSignalSpy closed(o, &Overlay::closed);
        // (10,10) is treated as scrim for both sheets and dialogs.
        if (byEscape)
            QTest::keyClick(o, Qt::Key_Escape);
        else
            QTest::mouseClick(o, Qt::LeftButton, {}, QPoint(10, 10));
        // The clock is not advanced here, so a dismissed overlay must drop out of count() as soon
        // as it starts closing, not when its fade ends.
        QCOMPARE(closed.count(), dismissible ? 1 : 0);
        QCOMPARE(host->count(), dismissible ? 0 : 1);
        // A click on the panel itself never closes.
        if (!dismissible) {
            // The panel's geometry is used as a point in the overlay's own coordinates.
            QTest::mouseClick(o, Qt::LeftButton, {}, o->panel()->geometry().center());
            QCOMPARE(host->count(), 1);
        }
    }

    void escapeClosesOnlyTheTopOverlay()
    {
        QWidget window;
        window.resize(400, 800);
        auto *host = new OverlayHost(&window);
        host->setGeometry(window.rect());
        window.show();
        // The dialog is shown last, so it is on top.
        QPointer<Overlay> sheet = host->showSheet(new QLabel(QStringLiteral("sheet")));
        QPointer<Overlay> dialog = host->showDialog(new QLabel(QStringLiteral("dialog")));
        frameClock().advance(Overlay::kSlideMs + 32);
        QCOMPARE(host->top(), dialog.data());
        QTest::keyClick(dialog, Qt::Key_Escape);
        frameClock().advance(Overlay::kSlideMs + 32);
        flushDeletes();
        QVERIFY(!dialog);
        // Esc reached only the top overlay. The sheet under it has not begun to close.
        QVERIFY(sheet && !sheet->isClosing());
        QCOMPARE(host->top(), sheet.data());
        QCOMPARE(host->count(), 1);
    }

    void emptyHostLetsClicksThrough()
    {
        QWidget window;
        window.resize(400, 800);
        auto *below = new QPushButton(QStringLiteral("below"), &window);
        below->setGeometry(window.rect());
        auto *host = new OverlayHost(&window);
        host->setGeometry(window.rect());
        window.show();
        const QPoint at(200, 100);
        QCOMPARE(window.childAt(at), below);
        Overlay *o = host->showDialog(new QLabel(QStringLiteral("dialog")));
        frameClock().advance(Overlay::kSlideMs + 32);
        // A shown overlay covers the point and takes the click instead of the button.
        QCOMPARE(window.childAt(at), o);
        o->close();
        // While the last overlay fades out, clicks already reach the page below.
        frameClock().advance(Overlay::kSlideMs / 4);
        // A quarter of the way into the fade-out, the overlay is still drawn but no longer counts
        // in hit tests.
        QVERIFY(o->isVisible());
        QCOMPARE(window.childAt(at), below);
        frameClock().advance(Overlay::kSlideMs + 32);
        flushDeletes();
        QCOMPARE(host->count(), 0);
        QCOMPARE(window.childAt(at), below);
        // And a new one takes them again.
        Overlay *again = host->showDialog(new QLabel(QStringLiteral("again")));
        // No frames are advanced: a new overlay takes the point the moment it is shown.
        QCOMPARE(window.childAt(at), again);
    }

    // The snack bars.
    void snackBarsShowOneAfterAnother()
    {
        QWidget window;
        window.resize(400, 800);
        auto *bars = new SnackBarQueue(&window);
        bars->place(window.rect());
        window.show();
        bars->show(QStringLiteral("first"), SnackKind::info, 1000);
        bars->show(QStringLiteral("second"), SnackKind::error, 1000);
        bars->show(QStringLiteral("third"), SnackKind::success, 1000);
        // One bar's full cycle: slide in, 1000 ms shown, slide out.
        const int cycle = 2 * SnackBarQueue::kSlideMs + 1000;
        QStringList seen;
        // Samples every frame for up to four cycles, or until four distinct states are seen. Only
        // changes are recorded, so an empty frame between two bars would add "" early and fail the
        // comparison below.
        for (int t = 0; t < 4 * cycle && seen.size() < 4; t += FrameClock::kFrameMs) {
            const QString now = bars->currentText();
            if (seen.isEmpty() || seen.last() != now)
                seen.append(now);
            // Whenever a text is showing, the queue widget itself must be visible.
            if (!now.isEmpty())
                QVERIFY(bars->isVisible());
            frameClock().advance(FrameClock::kFrameMs);
        }
        // The final empty entry means the queue has drained. No other empty entry means each bar
        // follows the last with no blank gap.
        QCOMPARE(seen, (QStringList{QStringLiteral("first"), QStringLiteral("second"), QStringLiteral("third"), QString()}));
        QVERIFY(!bars->isVisible());
        QCOMPARE(bars->pending(), 0);
    }

    // The switch.
    void switchSlidesToItsEnd()
    {
        Switch sw;
        sw.show();
        QSignalSpy toggled(&sw, &QAbstractButton::toggled);
        // The checked state changes at once, even though the knob then slides over kSlideMs.
        QTest::mouseClick(&sw, Qt::LeftButton, {}, sw.rect().center());
        QVERIFY(sw.isChecked());
        QCOMPARE(toggled.count(), 1);
        frameClock().advance(Switch::kSlideMs / 2);
        QVERIFY(sw.position() > 0 && sw.position() < 1);
        frameClock().advance(Switch::kSlideMs);
        QCOMPARE(sw.position(), 1.0);
        // Space toggles the switch just as a click does.
        QTest::keyClick(&sw, Qt::Key_Space);
        QVERIFY(!sw.isChecked());
        frameClock().advance(2 * Switch::kSlideMs);
        QCOMPARE(sw.position(), 0.0);
        // Set while off screen: no slide, straight to the state.
        sw.hide();
        // A hidden switch jumps straight to its end position with no slide.
        sw.setChecked(true);
        QCOMPARE(sw.position(), 1.0);
    }

    void switchColours_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<bool>("on");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QRgb>("track");
        QTest::addColumn<QRgb>("knob");
        // Only the track changes between primary and muted. The knob value for each state is the
        // same in both themes.
        QTest::newRow("dark on") << true << true << true << Palette::primary << QRgb(0xFFFFFFFF);
        QTest::newRow("dark off") << true << false << true << Palette::muted << QRgb(0xFFC4C4D6);
        QTest::newRow("light on") << false << true << true << Palette::primary << QRgb(0xFFFFFFFF);
        QTest::newRow("light off") << false << false << true << Palette::muted << QRgb(0xFFC4C4D6);
    }
    void switchColours()
    {
        QFETCH(bool, dark);
        QFETCH(bool, on);
        QFETCH(QRgb, track);
        QFETCH(QRgb, knob);
        Switch sw;
        sw.setPalette(AppTheme::theme(dark).palette());
        sw.resize(sw.sizeHint());
        sw.setChecked(on);
        const QImage img = sw.grab().toImage();
        // These coordinates depend on the size from sizeHint. (26,2) is the track's middle, above
        // the knob.
        QCOMPARE(img.pixel(26, 2), track);              // the track's middle, above the knob
        // The knob centre is at x 36 when on and x 16 when off. The opposite side (12 or 40) must
        // show the bare track.
        QCOMPARE(img.pixel(on ? 36 : 16, 16), knob);   // the knob's centre
        QCOMPARE(img.pixel(on ? 12 : 40, 16), track);  // the track where the knob is not
    }

    // The pill button.
    void busyPillButtonTakesNoClicks_data()
    {
        QTest::addColumn<Input>("input");
        QTest::addColumn<bool>("busy");
        QTest::newRow("mouse") << Input::mouse << false;
        QTest::newRow("space") << Input::space << false;
        QTest::newRow("enter") << Input::enter << false;
        QTest::newRow("busy mouse") << Input::mouse << true;
        QTest::newRow("busy space") << Input::space << true;
        QTest::newRow("busy enter") << Input::enter << true;
    }
    void busyPillButtonTakesNoClicks()
    {
        QFETCH(Input, input);
        QFETCH(bool, busy);
        PillButton b(QStringLiteral("Connect"));
        b.resize(b.sizeHint());
        b.show();
        // Set before the spy, so only the activation below can produce a click.
        b.setBusy(busy);
        QSignalSpy clicked(&b, &QAbstractButton::clicked);
        activate(&b, input);
        QCOMPARE(clicked.count(), busy ? 0 : 1);
        // The spinner child is shown only while the button is busy.
        QCOMPARE(b.findChild<Spinner *>()->isVisible(), busy);
        b.setBusy(false);
        // Once no longer busy, the same input clicks again: the total is 1 if the first try was
        // blocked, 2 if not.
        activate(&b, input);
        QCOMPARE(clicked.count(), busy ? 1 : 2);
    }

    void pillButtonFills_data()
    {
        QTest::addColumn<int>("variant");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QRgb>("colour");
        QTest::addColumn<QRgb>("fill");
        // 0 means no custom colour is given, so `if (colour)` skips setColor.
        const QRgb none = 0;
        // The outlined and text variants have no fill of their own, so the dark page background
        // shows through.
        const QRgb page = AppTheme::theme(true).pageBackground.rgb();
        QTest::newRow("filled") << int(PillButton::Variant::filled) << true << none << Palette::primary;
        QTest::newRow("filled red") << int(PillButton::Variant::filled) << true << Palette::red << Palette::red;
        QTest::newRow("filled disabled") << int(PillButton::Variant::filled) << false << none << Palette::muted;
        QTest::newRow("outlined") << int(PillButton::Variant::outlined) << true << none << page;
        QTest::newRow("text") << int(PillButton::Variant::text) << true << none << page;
    }
    void pillButtonFills()
    {
        QFETCH(int, variant);
        QFETCH(bool, enabled);
        QFETCH(QRgb, colour);
        QFETCH(QRgb, fill);
        QWidget back;
        back.setPalette(AppTheme::theme(true).palette());
        back.setAutoFillBackground(true);
        auto *b = new PillButton(QStringLiteral("Go"), PillButton::Variant(variant), &back);
        if (colour)
            b->setColor(QColor::fromRgb(colour));
        b->setEnabled(enabled);
        b->resize(160, PillButton::kHeight);
        back.resize(b->size());
        const QImage img = back.grab().toImage();
        // (80,6) is the horizontal middle of the 160 px button, near the top, so it sits in the
        // fill and away from the label.
        QCOMPARE(img.pixel(80, 6), fill);
        // The rounded-off corner lets back's window colour show through.
        QCOMPARE(img.pixel(0, 0), back.palette().color(QPalette::Window).rgb()); // the rounded corner
    }

    void pillButtonWidthFollowsText()
    {
        PillButton a(QStringLiteral("OK"));
        PillButton b(QStringLiteral("Connect to the fastest server"));
        QVERIFY(b.sizeHint().width() > a.sizeHint().width());
        QCOMPARE(a.sizeHint().height(), PillButton::kHeight);
        const int bare = a.sizeHint().width();
        a.setIconName(QStringLiteral("bolt"));
        // An icon adds width to the text-only size.
        QVERIFY(a.sizeHint().width() > bare);
    }

    // The spinner.
    void spinnerTurnsOnlyWhileVisible_data()
    {
        QTest::addColumn<bool>("hideParent");
        QTest::newRow("spinner hidden") << false;
        QTest::newRow("its page hidden") << true;
    }
    void spinnerTurnsOnlyWhileVisible()
    {
        QFETCH(bool, hideParent);
        QWidget window;
        auto *pageWidget = new QWidget(&window);
        auto *spinner = new Spinner(24, pageWidget);
        QVERIFY(!spinner->isSpinning());
        window.show();
        // Showing the window starts the spinner, and it registers exactly one running animation on
        // the clock.
        QVERIFY(spinner->isSpinning());
        QCOMPARE(frameClock().runningCount(), 1);
        // The spinner must stop whether it or its parent is hidden.
        hideParent ? pageWidget->hide() : spinner->hide();
        QVERIFY(!spinner->isSpinning());
        QCOMPARE(frameClock().runningCount(), 0);
        hideParent ? pageWidget->show() : spinner->show();
        QVERIFY(spinner->isSpinning());
    }

    // Pull to refresh.
    void pullToRefreshByDrag_data()
    {
        QTest::addColumn<int>("scrolledBy");
        QTest::addColumn<int>("dy");
        QTest::addColumn<bool>("onChild");
        QTest::addColumn<int>("requests");
        // scrolledBy is the scroll value before the drag. A pull counts only from the very top, so
        // even 1 px down refuses it.
        QTest::newRow("past the threshold") << 0 << 120 << false << 1;
        QTest::newRow("past the threshold on a button") << 0 << 120 << true << 1;
        // The threshold is exclusive at the edges tested: 2 px past triggers, 10 px short does
        // not.
        QTest::newRow("just past the threshold") << 0 << PullToRefresh::kThreshold + 2 << false << 1;
        QTest::newRow("short") << 0 << PullToRefresh::kThreshold - 10 << false << 0;
        QTest::newRow("upward") << 0 << -120 << false << 0;
        QTest::newRow("not at the top") << 100 << 120 << false << 0;
        QTest::newRow("not at the top on a button") << 1 << 120 << true << 0;
    }
    void pullToRefreshByDrag()
    {
        QFETCH(int, scrolledBy);
        QFETCH(int, dy);
        QFETCH(bool, onChild);
        QFETCH(int, requests);
        PullToRefresh area;
        auto *content = new QWidget;
        content->setFixedHeight(2000);
        auto *button = new QPushButton(QStringLiteral("row"), content);
        // The button spans y 150 to 190. A drag on it starts at its local (100,20), which is
        // viewport y 170 when not scrolled.
        button->setGeometry(0, 150, 300, 40);
        area.setWidget(content);
        area.resize(300, 400);
        area.show();
        area.verticalScrollBar()->setValue(scrolledBy);
        QSignalSpy requested(&area, &PullToRefresh::refreshRequested);
        QSignalSpy clicked(button, &QPushButton::clicked);

        // mouse() goes through QApplication::sendEvent, so a drag that starts on the button still
        // passes through the area's event filters.
        QWidget *target = onChild ? static_cast<QWidget *>(button) : area.viewport();
        const QPoint from = onChild ? QPoint(100, 20) : QPoint(100, 300);
        drag(target, from, dy);
        QCOMPARE(requested.count(), requests);
        QCOMPARE(area.isRefreshing(), requests > 0);
        // No drag in any row may turn into a click on the button.
        QCOMPARE(clicked.count(), 0);
        // After the return animation, the indicator stays only while a refresh is running.
        frameClock().advance(PullToRefresh::kReturnMs + 32);
        auto *indicator = area.findChild<QWidget *>(QStringLiteral("pullIndicator"));
        QCOMPARE(indicator->isVisible(), requests > 0);
        if (requests) {
            QVERIFY(area.findChild<Spinner *>()->isSpinning());
            // The owner ends the refresh. The indicator then slides away and the pull distance
            // goes back to 0.
            area.setRefreshing(false);
            frameClock().advance(PullToRefresh::kReturnMs + 32);
            QVERIFY(!indicator->isVisible());
            QCOMPARE(area.pullDistance(), 0);
        }
    }

    void pullToRefreshByKey_data()
    {
        QTest::addColumn<bool>("onChild");
        QTest::newRow("area focused") << false;
        QTest::newRow("child focused") << true;
    }
    void pullToRefreshByKey()
    {
        QFETCH(bool, onChild);
        PullToRefresh area;
        auto *content = new QWidget;
        auto *edit = new QLineEdit(content);
        content->setFixedHeight(600);
        area.setWidget(content);
        area.resize(300, 400);
        area.show();
        QSignalSpy requested(&area, &PullToRefresh::refreshRequested);
        QWidget *target = onChild ? static_cast<QWidget *>(edit) : &area;
        // F5 must start a refresh whether it is sent to the area or to the child line edit.
        QTest::keyClick(target, Qt::Key_F5);
        QCOMPARE(requested.count(), 1);
        // While refreshing, neither a key nor a drag asks again.
        QTest::keyClick(target, Qt::Key_F5);
        // A 150 px drag from the top would otherwise start a refresh.
        drag(area.viewport(), QPoint(100, 300), 150);
        QCOMPARE(requested.count(), 1);
        area.setRefreshing(false);
        QTest::keyClick(target, Qt::Key_F5);
        QCOMPARE(requested.count(), 2);
    }

    // The elided label.
    void elidedLabel_data()
    {
        QTest::addColumn<int>("extra"); // width beyond the text's own, negative when short of it
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("elided");
        QTest::newRow("exact fit") << 0 << int(Qt::ElideRight) << false;
        QTest::newRow("wide") << 100 << int(Qt::ElideRight) << false;
        QTest::newRow("narrow") << -60 << int(Qt::ElideRight) << true;
        QTest::newRow("narrow, left") << -60 << int(Qt::ElideLeft) << true;
        // One pixel short still elides, so there is no slack in the fit test.
        QTest::newRow("one pixel short") << -1 << int(Qt::ElideRight) << true;
    }
    void elidedLabel()
    {
        QFETCH(int, extra);
        QFETCH(int, mode);
        QFETCH(bool, elided);
        const QString text = QStringLiteral("Frankfurt am Main, node 12");
        ElidedLabel label(text);
        label.setElideMode(Qt::TextElideMode(mode));
        label.show();
        // For example, extra -60 makes the label 60 px narrower than its text needs.
        label.resize(label.sizeHint().width() + extra, label.sizeHint().height());
        QCOMPARE(label.isElided(), elided);
        QCOMPARE(label.toolTip(), elided ? text : QString());
        const QString shown = label.displayedText();
        if (elided) {
            // The shortened text fits the width. The ellipsis U+2026 is at the front for ElideLeft
            // and at the end otherwise.
            QVERIFY(QFontMetrics(label.font()).horizontalAdvance(shown) <= label.width());
            QVERIFY(mode == Qt::ElideLeft ? shown.startsWith(QChar(0x2026)) : shown.endsWith(QChar(0x2026)));
        } else {
            QCOMPARE(shown, text);
        }
        // Widened again, the whole text is back and the tooltip goes.
        label.resize(label.sizeHint().width() + 10, label.height());
        // 10 px over the hint is enough to restore the full text.
        QCOMPARE(label.displayedText(), text);
        QCOMPARE(label.toolTip(), QString());
    }

    void elidedLabelShrinksInALayout()
    {
        QWidget box;
        auto *row = new QHBoxLayout(&box);
        row->setContentsMargins(0, 0, 0, 0);
        auto *label = new ElidedLabel(QStringLiteral("A very long server name that cannot fit in a narrow row at all"));
        row->addWidget(label);
        box.resize(120, 30);
        box.show();
        // Squeezed to 120 px, the label must accept less than its text's width, and it elides
        // instead of forcing the layout wider.
        QVERIFY(label->width() <= 120);
        QVERIFY(label->isElided());
    }

    // The list row.
    void listRowActivates_data()
    {
        QTest::addColumn<Input>("input");
        QTest::addColumn<bool>("withSwitch");
        // Each input is tried with and without a trailing switch, six rows in all.
        for (bool sw : {false, true}) {
            const char *s = sw ? " with switch" : "";
            QTest::addRow("mouse%s", s) << Input::mouse << sw;
            QTest::addRow("space%s", s) << Input::space << sw;
            QTest::addRow("enter%s", s) << Input::enter << sw;
        }
    }
    void listRowActivates()
    {
        QFETCH(Input, input);
        QFETCH(bool, withSwitch);
        ListRow row(QStringLiteral("shield"), QStringLiteral("Kill switch"));
        Switch *sw = withSwitch ? row.setTrailingSwitch() : nullptr;
        if (!withSwitch)
            row.setTrailingChevron();
        row.resize(400, 56);
        row.show();
        QSignalSpy clicked(&row, &ListRow::clicked);
        // Any of the three inputs activates the row once. With a switch, it also toggles the
        // switch.
        activate(&row, input);
        QCOMPARE(clicked.count(), 1);
        if (sw) {
            QVERIFY(sw->isChecked());
            // A click right on the switch is a click on the row: one toggle, one signal.
            QTest::mouseClick(&row, Qt::LeftButton, {}, sw->geometry().center());
            // The switch's centre, taken as a row position, is clicked: the switch toggles back
            // once and the row emits a single extra clicked.
            QVERIFY(!sw->isChecked());
            QCOMPARE(clicked.count(), 2);
        }
    }

    void listRowTrailingIsReplaced()
    {
        ListRow row(QStringLiteral("language"), QStringLiteral("Language"));
        QPointer<Switch> sw = row.setTrailingSwitch();
        row.setTrailingText(QStringLiteral("English"));
        // No deferred deletes are run, so replacing the trailing widget must delete the old switch
        // at once.
        QVERIFY(!sw);
        QVERIFY(!row.trailingSwitch());
        auto *value = row.findChild<ElidedLabel *>(QStringLiteral("rowValue"));
        QVERIFY(value);
        QCOMPARE(value->text(), QStringLiteral("English"));
        row.setSubtitle(QStringLiteral("Interface"));
        // isHidden is checked rather than isVisible because the row is never shown.
        QVERIFY(!row.subtitleLabel()->isHidden());
        row.setSubtitle({});
        QVERIFY(row.subtitleLabel()->isHidden());
    }

    void destructiveRowIsRed()
    {
        ListRow row(QStringLiteral("logout"), QStringLiteral("Sign out"));
        // The red title appears only once the row is made destructive.
        QVERIFY(row.titleLabel()->color() != QColor::fromRgb(Palette::red));
        row.setDestructive(true);
        QCOMPARE(row.titleLabel()->color(), QColor::fromRgb(Palette::red));
    }

    // A row that only shows: no click, no key, no press highlight; its switch takes its own clicks.
    void untappableRow_data()
    {
        QTest::addColumn<Input>("input");
        QTest::newRow("mouse") << Input::mouse;
        QTest::newRow("space") << Input::space;
        QTest::newRow("enter") << Input::enter;
    }
    void untappableRow()
    {
        QFETCH(Input, input);
        QWidget window;
        AppTheme::apply(&window, AppTheme::theme(true));
        auto *row = new ListRow(QStringLiteral("launch"), QStringLiteral("Launch at startup"), &window);
        Switch *sw = row->setTrailingSwitch();
        row->setTappable(false);
        row->setGeometry(0, 0, 400, 56);
        window.resize(400, 56);
        window.show();
        QSignalSpy clicked(row, &ListRow::clicked);
        const QPoint blank(30, 3);
        // (30,3) is a blank spot near the top. Its colour before and during a press must match,
        // which shows no press highlight is drawn.
        const QColor idle = window.grab().toImage().pixelColor(blank);
        QTest::mousePress(row, Qt::LeftButton, {}, QPoint(200, 28));
        QCOMPARE(window.grab().toImage().pixelColor(blank), idle);
        QTest::mouseRelease(row, Qt::LeftButton, {}, QPoint(200, 28));
        activate(row, input);
        QCOMPARE(clicked.count(), 0);
        QVERIFY(!sw->isChecked());
        // NoFocus keeps keyboard focus off the row, which is why Space and Enter did nothing
        // above.
        QCOMPARE(row->focusPolicy(), Qt::NoFocus);
        // The switch still takes a click of its own without making the row emit clicked.
        QTest::mouseClick(sw, Qt::LeftButton);
        QVERIFY(sw->isChecked());
        QCOMPARE(clicked.count(), 0);
    }

    // An icon that paints in a palette role takes the colour of the palette it has when it
    // paints: built before it sits in a themed window, it still shows the theme's.
    void iconFollowsThePaletteItSitsIn()
    {
        // Built with no parent and given a role first, then moved into a themed window. Its colour
        // must come from the palette it has at paint time.
        auto *icon = new IconView(QStringLiteral("dns"), 24);
        icon->setColorRole(QPalette::PlaceholderText);
        QWidget window;
        AppTheme::apply(&window, AppTheme::theme(true));
        icon->setParent(&window);
        // The hint colour is the one the themes put in the PlaceholderText role.
        QCOMPARE(icon->color(), AppTheme::theme(true).hint);
        AppTheme::apply(&window, AppTheme::theme(false));
        QCOMPARE(icon->color(), AppTheme::theme(false).hint);
        // An explicit colour overrides the palette role.
        icon->setColor(QColor::fromRgb(Palette::primary));
        QCOMPARE(icon->color(), QColor::fromRgb(Palette::primary));
    }

    // The plain roles name Inter after the desktop's default, so that a desktop without
    // its default never falls back to a face of its own choosing.
    void plainRolesFallBackToInter()
    {
        const Theme t = AppTheme::theme(true);
        for (TextRole role : {TextRole::bodyLarge, TextRole::bodyMedium, TextRole::bodySmall, TextRole::labelLarge,
                              TextRole::titleLarge}) {
            const QStringList families = t.font(role).families();
            // Each plain role lists two families: the desktop's default first, Inter last.
            QCOMPARE(families.size(), 2);
            QCOMPARE(families.last(), AppTheme::interFamily());
        }
        // titleMedium names Inter alone.
        QCOMPARE(t.font(TextRole::titleMedium).families(), QStringList{AppTheme::interFamily()});
        // A default that is missing resolves to Inter.
        QFont missing = t.font(TextRole::bodyMedium);
        missing.setFamilies({QStringLiteral("Kivo Missing Sans"), AppTheme::interFamily()});
        // QFontInfo resolves to Inter when the first named family is not installed.
        QCOMPARE(QFontInfo(missing).family(), AppTheme::interFamily());
        // So does what lies outside the themed window (the tray's menu).
        AppTheme::prepareApplication();
        // prepareApplication sets the application-wide font, so widgets outside the themed window
        // also end with Inter.
        QCOMPARE(QApplication::font().families().last(), AppTheme::interFamily());
    }

    // The thin bar: none of the desktop's, shown while the content moves, then gone.
    void overlayScrollBarShowsWhileScrolling()
    {
        TallPage t;
        QWidget &window = t.window;
        ScrollView *view = t.view;
        OverlayScrollBar *bar = view->overlayBar();
        // The native bar is hidden and the viewport spans the full width, so no room is reserved
        // for a scroll bar.
        QVERIFY(!view->verticalScrollBar()->isVisible());
        QCOMPARE(view->viewport()->width(), view->width());
        QVERIFY(!bar->isVisible());

        const QPointF at(150, 200);
        // An angle delta of -120 is one notch down, which moves the scroll value above 0.
        QWheelEvent wheel(at, view->viewport()->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(view->viewport(), &wheel);
        QVERIFY(view->verticalScrollBar()->value() > 0);
        QVERIFY(bar->isVisible());
        QCOMPARE(bar->opacity(), 1.0);
        // The bar sits flush against the view's right edge.
        QCOMPARE(bar->geometry().right(), view->width() - 1);
        // The thumb is drawn over the content's right edge.
        const QRect thumb = bar->thumbRect().translated(bar->pos());
        QVERIFY(thumb.width() <= OverlayScrollBar::kThumbWidth);
        const QImage img = window.grab().toImage();
        // The thumb's pixel differs from the content 20 px to its left, so the thumb is drawn over
        // the content.
        QVERIFY(img.pixelColor(thumb.center()) != img.pixelColor(thumb.center() - QPoint(20, 0)));

        // Held a moment, then faded out.
        frameClock().advance(OverlayScrollBar::kHoldMs - FrameClock::kFrameMs);
        // One frame before the hold ends, the bar is still fully opaque.
        QCOMPARE(bar->opacity(), 1.0);
        frameClock().advance(OverlayScrollBar::kFadeMs / 2);
        QVERIFY(bar->opacity() > 0 && bar->opacity() < 1);
        frameClock().advance(OverlayScrollBar::kFadeMs);
        QVERIFY(!bar->isVisible());
        // Once faded, the bar no longer catches events at the thumb's place.
        QVERIFY(window.childAt(thumb.center()) != bar);
    }

    void overlayScrollBarDrags()
    {
        TallPage t;
        ScrollView *view = t.view;
        QWidget *content = t.content;
        QScrollBar *v = view->verticalScrollBar();
        // Any change of value, even 1, shows the overlay bar.
        v->setValue(1); // shows it
        OverlayScrollBar *bar = view->overlayBar();
        QVERIFY(bar->isVisible());
        const QPoint from = bar->thumbRect().center();
        mouse(bar, QEvent::MouseButtonPress, from, Qt::LeftButton);
        mouse(bar, QEvent::MouseMove, from + QPoint(0, 100), Qt::LeftButton);
        const int track = bar->height() - bar->thumbRect().height();
        // 100 px of thumb movement maps to maximum × 100 / track, with about two pixels' worth of
        // rounding allowed. For example, content 2000 px high in a 400 px view gives a maximum
        // near 1600; with a 320 px track, 100 px expects about 500, within 11.
        QVERIFY(qAbs(v->value() - v->maximum() * 100 / track) <= 2 * v->maximum() / track + 1);
        mouse(bar, QEvent::MouseMove, from + QPoint(0, 1000), Qt::LeftButton);
        // Dragging far past the end clamps to the maximum.
        QCOMPARE(v->value(), v->maximum());
        mouse(bar, QEvent::MouseButtonRelease, from + QPoint(0, 1000), Qt::NoButton);
        // Nothing to scroll: no thumb.
        content->setMinimumHeight(100);
        // Fixing the content at 100 px makes it shorter than the view. processEvents lets the
        // scroll range update before the thumb is checked.
        content->setMaximumHeight(100);
        QCoreApplication::processEvents();
        QVERIFY(bar->thumbRect().isEmpty());
    }

    // The drop-down: its entries open as a menu inside the window, on the card colour,
    // below the box; a choice is reported and closes it, Esc and a click outside only close.
    void dropDownChoosesInTheWindow_data()
    {
        QTest::addColumn<bool>("keys");
        QTest::newRow("mouse") << false;
        QTest::newRow("keys") << true;
    }
    void dropDownChoosesInTheWindow()
    {
        QFETCH(bool, keys);
        // false selects the light theme.
        const Theme theme = AppTheme::theme(false);
        AppShell shell;
        AppTheme::apply(&shell, theme);
        shell.resize(400, 800);
        auto *page = new Page;
        shell.navigator()->push(page);
        auto *dd = new DropDown;
        for (const char *label : {"Cloudflare", "Google", "Quad9"})
            dd->addItem(QString::fromLatin1(label), QString::fromLatin1(label).toLower());
        dd->setCurrentIndex(0);
        // Placed at the right edge, so the menu must still fit inside the window.
        page->body()->addWidget(dd, 0, Qt::AlignRight);
        page->body()->addStretch(1);
        shell.show();
        // The window must be active for focus and key clicks to reach the drop-down.
        QVERIFY(QTest::qWaitForWindowActive(&shell));
        frameClock().advance(Navigator::kTransitionMs + 32);
        QCOMPARE(dd->currentText(), QStringLiteral("Cloudflare"));
        QSignalSpy activated(dd, &DropDown::activated);
        // Top-level widgets are counted before opening, to show the menu adds no window of its
        // own.
        const int windows = int(QApplication::topLevelWidgets().size());

        // Opens by Return with focus or by mouse click, waits out the slide-in, and returns the
        // menu, or null if none opened.
        const auto open = [&] {
            if (keys) {
                dd->setFocus();
                QTest::keyClick(dd, Qt::Key_Return);
            } else {
                QTest::mouseClick(dd, Qt::LeftButton);
            }
            frameClock().advance(Overlay::kSlideMs + 32);
            return dd->menu();
        };
        Overlay *menu = open();
        QVERIFY(menu);
        QCOMPARE(menu->kind(), Overlay::Kind::menu);
        QCOMPARE(menu->window(), &shell);
        QCOMPARE(int(QApplication::topLevelWidgets().size()), windows);
        QCOMPARE(menu->panel()->fill(), theme.cardFill);
        const QRect box(dd->mapTo(&shell, QPoint()), dd->size());
        const QRect panel(menu->panel()->mapTo(&shell, QPoint()), menu->panel()->size());
        // The panel starts below the box's bottom edge and lies entirely within the shell.
        QVERIFY(panel.top() > box.bottom());
        QVERIFY(shell.rect().contains(panel));
        const QList<QAbstractButton *> entries = menu->findChildren<QAbstractButton *>(QStringLiteral("dropDownEntry"));
        QCOMPARE(entries.size(), 3);
        // The current entry has the focus, so that the keys start from it.
        QCOMPARE(QApplication::focusWidget(), entries.at(0));

        if (keys) {
            QTest::keyClick(entries.at(0), Qt::Key_Down);
            QCOMPARE(QApplication::focusWidget(), entries.at(1));
            QTest::keyClick(entries.at(1), Qt::Key_Down);
            QTest::keyClick(entries.at(2), Qt::Key_Return);
        } else {
            QTest::mouseClick(entries.at(2), Qt::LeftButton);
        }
        QCOMPARE(activated.count(), 1);
        // activated reports index 2, but currentIndex stays 0: the drop-down does not change its
        // own selection on a choice.
        QCOMPARE(activated.at(0).at(0).toInt(), 2);
        // menu() is null right after the choice, even though the overlay is still fading out.
        QVERIFY(!dd->menu());
        // The box shows what its owner sets.
        QCOMPARE(dd->currentIndex(), 0);
        frameClock().advance(Overlay::kSlideMs + 32);
        flushDeletes();

        menu = open();
        // Esc goes to the entry that holds focus, and closes without choosing.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        QVERIFY(!dd->menu());
        frameClock().advance(Overlay::kSlideMs + 32);
        flushDeletes();
        menu = open();
        // (10,790) is near the bottom-left of the 400×800 shell, outside the panel: the click
        // closes the menu and adds no activation.
        QTest::mouseClick(menu, Qt::LeftButton, {}, QPoint(10, 790));
        QVERIFY(!dd->menu());
        QCOMPARE(activated.count(), 1);
    }
};

QTEST_MAIN(TestWidgets)
#include "tst_widgets.moc"

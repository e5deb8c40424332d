// The power button's flame: pixels of the painter per state, the blur behind its glows,
// and the five controllers of the button after each status change on a stepped clock.
#include "screens/fire_button.h"
#include "screens/flame_painter.h"
#include "widgets/frame_clock.h"

#include <QImage>
#include <QPainter>
#include <QTest>

#include <cmath>

using namespace kivo;

namespace {

constexpr int kPad = 56;

QImage draw(const FlamePainter &f)
{
    QImage img(220 + 2 * kPad, 220 + 2 * kPad, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.translate(kPad, kPad);
    f.paint(p, QSizeF(220, 220));
    return img;
}

// A point of the 220 x 220 surface.
QRgb at(const QImage &img, int x, int y)
{
    return img.pixel(x + kPad, y + kPad);
}

// The three layers over each other at the core: opacities 0.9 I, I and I.
int coreAlpha(double I)
{
    return int(std::lround(255 * (1 - (1 - 0.9 * I) * (1 - I) * (1 - I))));
}

} // namespace

class TestFlame : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        FrameClock::instance().setManual(true);
    }

    void painter_data()
    {
        QTest::addColumn<double>("brightness");
        QTest::addColumn<double>("pulse");
        QTest::addColumn<bool>("connected");
        QTest::addColumn<bool>("busy");
        QTest::addColumn<double>("intensity");
        QTest::addColumn<bool>("backGlow");
        QTest::newRow("idle") << 0.7 << 0.3 << false << false << 0.15 << false;
        QTest::newRow("busy, pulse 0") << 0.5 << 0.0 << false << true << 0.3 << true;
        QTest::newRow("busy, pulse 1") << 0.5 << 1.0 << false << true << 0.8 << true;
        QTest::newRow("connected, brightness 0") << 0.0 << 1.0 << true << false << 0.25 << true;
        QTest::newRow("connected, brightness 1") << 1.0 << 1.0 << true << false << 1.0 << true;
        QTest::newRow("connected and busy") << 1.0 << 1.0 << true << true << 1.0 << true;
    }
    void painter()
    {
        QFETCH(double, brightness);
        QFETCH(double, pulse);
        QFETCH(bool, connected);
        QFETCH(bool, busy);
        QFETCH(double, intensity);
        QFETCH(bool, backGlow);
        const FlamePainter f(0.5, 0.5, 0.5, brightness, pulse, connected, busy);
        QCOMPARE(f.intensity(), intensity);
        const QImage img = draw(f);
        // The core: all three layers, at the opacities the intensity gives.
        const QRgb core = at(img, 110, 120);
        QVERIFY2(std::abs(qAlpha(core) - coreAlpha(intensity)) <= 12,
                 qPrintable(QStringLiteral("core alpha %1, want %2").arg(qAlpha(core)).arg(coreAlpha(intensity))));
        // Warm: white over yellow over orange.
        QVERIFY(qRed(core) >= qGreen(core) && qGreen(core) > qBlue(core));
        // Between the outer layer's edge and the box: only the red back glow reaches here.
        const QRgb halo = at(img, 2, 114);
        if (backGlow) {
            // 8 px outside a blob about 200 px across, a sigma of 18 leaves 10 to 20 % of
            // the glow's opacity, (I - 0.15) * 0.4.
            const double opacity = (intensity - 0.15) * 0.4;
            const double share = qAlpha(halo) / (255 * opacity);
            QVERIFY2(share >= 0.10 && share <= 0.20 || (opacity < 0.1 && qAlpha(halo) <= 4),
                     qPrintable(QStringLiteral("halo alpha %1 for opacity %2").arg(qAlpha(halo)).arg(opacity)));
            if (qAlpha(halo) > 8)
                QVERIFY(qRed(halo) > 2 * qGreen(halo));
        } else {
            QCOMPARE(qAlpha(halo), 0);
        }
        // Far outside every glow.
        QCOMPARE(qAlpha(img.pixel(0, 0)), 0);
        // The busy glow lies over the top of the inner layer only while busy: at pulse 1
        // it adds orange above the inner flame's tip.
        const QRgb aboveTip = at(img, 110, 62);
        if (busy && !connected && pulse == 1.0)
            QVERIFY(qAlpha(aboveTip) > qAlpha(at(draw(FlamePainter(0.5, 0.5, 0.5, brightness, pulse, false, false)),
                                                   110, 62)));
    }

    void idleIgnoresTheValues()
    {
        const QImage a = draw(FlamePainter(0, 0, 0, 0, 0, false, false));
        const QImage b = draw(FlamePainter(1, 0.3, 0.9, 1, 1, false, false));
        QCOMPARE(a, b);
    }

    void swayMovesTheLayers()
    {
        // Connected, the outer layer leans with its phase: its right edge at mid height moves.
        const QImage left = draw(FlamePainter(0, 0.5, 0.5, 1, 1, true, false));
        const QImage right = draw(FlamePainter(1, 0.5, 0.5, 1, 1, true, false));
        QVERIFY(left != right);
        // Rotation o * 0.08 - 0.04 about the bottom pivot: phase 1 turns clockwise, so the
        // flame's top moves right.
        const int y = 30;
        auto firstOpaqueFromRight = [y](const QImage &img) {
            for (int x = 219; x >= 0; --x)
                if (qAlpha(at(img, x, y)) > 160)
                    return x;
            return -1;
        };
        QVERIFY(firstOpaqueFromRight(right) > firstOpaqueFromRight(left));
    }

    void repaintRule_data()
    {
        QTest::addColumn<QList<double>>("previous");
        QTest::addColumn<QList<double>>("next");
        QTest::addColumn<bool>("repaint");
        const QList<double> base{0.1, 0.2, 0.3, 0.4, 0.5};
        QTest::newRow("same values") << base << base << false;
        for (int i = 0; i < 5; ++i) {
            QList<double> changed = base;
            changed[i] += 0.01;
            QTest::newRow(qPrintable(QStringLiteral("value %1 changed").arg(i))) << base << changed << true;
        }
        QList<double> nan = base;
        nan[2] = std::nan("");
        QTest::newRow("NaN on both sides") << nan << nan << true;
    }
    void repaintRule()
    {
        QFETCH(QList<double>, previous);
        QFETCH(QList<double>, next);
        QFETCH(bool, repaint);
        const FlamePainter a(previous[0], previous[1], previous[2], previous[3], previous[4], true, false);
        // The flags never count.
        const FlamePainter b(next[0], next[1], next[2], next[3], next[4], false, true);
        QCOMPARE(b.shouldRepaint(a), repaint);
    }

    void blurIsGaussian_data()
    {
        QTest::addColumn<double>("sigma");
        QTest::newRow("4.5") << 4.5;
        QTest::newRow("6.25") << 6.25;
        QTest::newRow("18") << 18.0;
    }
    void blurIsGaussian()
    {
        QFETCH(double, sigma);
        // A half plane: after the blur, one sigma outside its edge holds 15.9 % and one
        // sigma inside 84.1 %, as a Gaussian gives.
        const int pad = int(std::ceil(3 * sigma)) + 2;
        const int w = 2 * pad + int(8 * sigma);
        // Filled from top to bottom and tall enough that the vertical passes leave the
        // middle row alone.
        const int h = 2 * pad + 16;
        QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
        img.fill(Qt::transparent);
        const int edge = pad + int(4 * sigma);
        for (int y = 0; y < h; ++y)
            for (int x = pad; x < edge; ++x)
                img.setPixel(x, y, qRgba(255, 255, 255, 255));
        FlamePainter::blur(img, sigma);
        const int s = int(std::lround(sigma));
        const int mid = h / 2;
        auto a = [&](int x) { return qAlpha(img.pixel(x, mid)); };
        // Pixel centres lie half a pixel beyond the distance.
        const double outside = 255 * 0.5 * std::erfc((s + 0.5) / (sigma * std::sqrt(2.0)));
        QVERIFY2(std::abs(a(edge + s) - outside) <= 5, qPrintable(QStringLiteral("%1, want %2").arg(a(edge + s)).arg(outside)));
        QVERIFY2(std::abs(a(edge - 1 - s) - (255 - outside)) <= 5, qPrintable(QString::number(a(edge - 1 - s))));
        QCOMPARE(qAlpha(img.pixel(0, mid)), 0);
    }

    void controllers_data()
    {
        // From a first status, stepped for `before` ms, to a second status, stepped `after`
        // ms: the value and direction of each controller (outer, middle, inner,
        // brightness, pulse); a value above 1 is a swing that has turned back (2 - v).
        QTest::addColumn<VpnStatus>("first");
        QTest::addColumn<int>("before");
        QTest::addColumn<VpnStatus>("second");
        QTest::addColumn<int>("after");
        QTest::addColumn<QList<double>>("values");
        QTest::addColumn<QList<int>>("directions");
        using S = VpnStatus;
        QTest::newRow("first shown connected") << S::connected << 0 << S::connected << 0
                                               << QList<double>{0, 0, 0, 0, 1} << QList<int>{1, 1, 1, 1, 0};
        QTest::newRow("connected ramp done") << S::connected << 0 << S::connected << 600
                                             << QList<double>{0.75, 600.0 / 650, 1.2, 1, 1} << QList<int>{1, 1, -1, 0, 0};
        QTest::newRow("first shown connecting") << S::connecting << 0 << S::connecting << 0
                                                << QList<double>{0, 0, 0, 0.5, 0} << QList<int>{1, 1, 1, 0, 1};
        // 1000 ms of pulse: up 1200 ms per leg.
        QTest::newRow("connecting keeps swinging") << S::connecting << 1000 << S::connecting << 0
                                                   << QList<double>{0.75, 0.4615, 0, 0.5, 1000.0 / 1200}
                                                   << QList<int>{-1, -1, 1, 0, 1};
        QTest::newRow("connecting to connected") << S::connecting << 400 << S::connected << 0
                                                 << QList<double>{0.5, 400.0 / 650, 0.8, 0, 1}
                                                 << QList<int>{1, 1, 1, 1, 0};
        QTest::newRow("connected to disconnecting") << S::connected << 1000 << S::disconnecting << 300
                                                    << QList<double>{1.125, 0.4615 + 300.0 / 650, 0.6, 0.5, 0.75}
                                                    << QList<int>{-1, 1, 1, 0, -1};
        QTest::newRow("connected to disconnected") << S::connected << 1000 << S::disconnected << 0
                                                   << QList<double>{0.75, 0.4615, 0, 1, 1}
                                                   << QList<int>{0, 0, 0, -1, 0};
        QTest::newRow("disconnected ramp done") << S::connecting << 300 << S::disconnected << 600
                                                << QList<double>{0.375, 300.0 / 650, 0.6, 0, 1}
                                                << QList<int>{0, 0, 0, 0, 0};
        QTest::newRow("disconnected to error ramps again") << S::disconnected << 600 << S::error << 0
                                                           << QList<double>{0, 0, 0, 1, 1}
                                                           << QList<int>{0, 0, 0, -1, 0};
    }
    void controllers()
    {
        QFETCH(VpnStatus, first);
        QFETCH(int, before);
        QFETCH(VpnStatus, second);
        QFETCH(int, after);
        QFETCH(QList<double>, values);
        QFETCH(QList<int>, directions);
        FrameClock &clock = FrameClock::instance();
        FireButton button(first);
        clock.advance(before);
        button.setStatus(second);
        clock.advance(after);
        const char *names[] = {"outer", "middle", "inner", "brightness", "pulse"};
        for (int c = 0; c < 5; ++c) {
            const FlameController &ctrl = button.controller(FireButton::Controller(c));
            double want = values[c];
            // Beyond 1 a swing has turned back: fold the leg over.
            if (want > 1)
                want = 2 - want;
            QVERIFY2(std::abs(ctrl.value() - want) < 0.03,
                     qPrintable(QStringLiteral("%1: %2, want %3").arg(names[c]).arg(ctrl.value()).arg(want)));
            QVERIFY2(ctrl.direction() == directions[c],
                     qPrintable(QStringLiteral("%1 heading %2, want %3").arg(names[c]).arg(ctrl.direction()).arg(directions[c])));
        }
    }

    void idleStopsRepainting()
    {
        FrameClock &clock = FrameClock::instance();
        FireButton button(VpnStatus::connected);
        button.show();
        QVERIFY(QTest::qWaitForWindowExposed(&button));
        clock.advance(500);
        button.setStatus(VpnStatus::disconnected);
        clock.advance(700);
        QCOMPARE(clock.runningCount(), 0);
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        const int paints = button.paintCount();
        clock.advance(2000);
        QCoreApplication::processEvents();
        QCOMPARE(button.paintCount(), paints);
    }

    void hiddenWindowHoldsTheFlame()
    {
        FrameClock &clock = FrameClock::instance();
        QWidget window;
        auto *button = new FireButton(VpnStatus::connected, &window);
        clock.watchWindow(&window);
        window.show();
        clock.advance(100);
        const double outer = button->controller(FireButton::outer).value();
        window.hide();
        clock.advance(1000);
        QCOMPARE(button->controller(FireButton::outer).value(), outer);
        window.show();
        clock.advance(100);
        QVERIFY(button->controller(FireButton::outer).value() > outer);
        clock.watchWindow(nullptr);
    }

    void tapsCountInsideTheSquareOnly_data()
    {
        QTest::addColumn<QPoint>("offset"); // from the tap square's top left
        QTest::addColumn<bool>("tapped");
        QTest::newRow("centre") << QPoint(110, 110) << true;
        QTest::newRow("inside a corner") << QPoint(2, 2) << true;
        QTest::newRow("in the halo above") << QPoint(110, -10) << false;
        QTest::newRow("in the halo to the right") << QPoint(230, 110) << false;
    }
    void tapsCountInsideTheSquareOnly()
    {
        QFETCH(QPoint, offset);
        QFETCH(bool, tapped);
        FireButton button(VpnStatus::disconnected);
        button.show();
        int taps = 0;
        connect(&button, &FireButton::clicked, this, [&taps] { ++taps; });
        QTest::mouseClick(&button, Qt::LeftButton, {}, button.tapSquare().topLeft() + offset);
        QCOMPARE(taps, tapped ? 1 : 0);
    }
};

QTEST_MAIN(TestFlame)
#include "tst_flame.moc"

/*
 * Checks ScaleToDpi against a table of logical placements at common DPIs, where the factor is dpi
 * / 96 (120 gives 1.25, 144 gives 1.5). It also checks that the primary monitor reports a DPI in a
 * plausible range.
 */
#include "mini_test.h"
#include "host/windows/native/dpi_scaling.h"

#include <cstdio>
#include <vector>

namespace host = kivo::host;

TEST_CASE("logical placement scaled by the monitor DPI")
{
    struct Row {
        UINT dpi;
        host::Placement logical;
        host::Placement expected;
    };
    const host::Placement mainWindow{10, 10, 1280, 720};
    // At 144 DPI, -7 * 1.5 = -10.5 becomes -10 and -3 * 1.5 = -4.5 becomes -4, where rounding down
    // would give -11 and -5.
    const std::vector<Row> rows = {
        {96, mainWindow, {10, 10, 1280, 720}},
        {120, mainWindow, {12, 12, 1600, 900}},
        {144, mainWindow, {15, 15, 1920, 1080}},
        {192, mainWindow, {20, 20, 2560, 1440}},
        // Fractions are cut off, not rounded: 7 * 1.25 = 8.75 and 401 * 1.5 = 601.5.
        {120, {7, 3, 401, 803}, {8, 3, 501, 1003}},
        {144, {7, 3, 401, 803}, {10, 4, 601, 1204}},
        // Toward zero for origins left of or above the main monitor.
        {144, {-7, -3, 400, 800}, {-10, -4, 600, 1200}},
    };
    for (const Row &row : rows) {
        const host::Placement got = host::ScaleToDpi(row.logical, row.dpi);
        const bool same = got.x == row.expected.x && got.y == row.expected.y && got.width == row.expected.width
                          && got.height == row.expected.height;
        // A row prints its inputs and result only when it fails, so a passing table prints
        // nothing.
        if (!same) {
            std::printf("  %u DPI, (%d, %d) %d x %d: got (%d, %d) %d x %d\n", row.dpi, row.logical.x, row.logical.y,
                        row.logical.width, row.logical.height, got.x, got.y, got.width, got.height);
            CHECK(same);
        }
    }
}

TEST_CASE("the primary monitor reports a usable DPI")
{
    // MONITOR_DEFAULTTONEAREST makes the call return a monitor even if no screen contains the
    // point.
    const HMONITOR monitor = MonitorFromPoint(POINT{10, 10}, MONITOR_DEFAULTTONEAREST);
    const UINT dpi = host::MonitorDpi(monitor);
    CHECK(dpi >= 96);
    CHECK(dpi <= 480);
}

MINI_MAIN()

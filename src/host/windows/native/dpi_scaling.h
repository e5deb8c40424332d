#pragma once
// Logical window placement (96-DPI units) to pixels for a monitor's DPI.

#include <windows.h>

namespace kivo::host {

struct Placement {
    int x;
    int y;
    int width;
    int height;
};

// Each value times DPI / 96, truncated toward zero.
Placement ScaleToDpi(const Placement &logical, UINT dpi);

// The effective DPI of `monitor`, 96 when Windows cannot say (before Windows 8.1). The
// first call makes the process per-monitor DPI aware, as the UI engine needs it.
UINT MonitorDpi(HMONITOR monitor);

} // namespace kivo::host

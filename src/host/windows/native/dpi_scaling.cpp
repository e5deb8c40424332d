#include "host/windows/native/dpi_scaling.h"

namespace kivo::host {

Placement ScaleToDpi(const Placement &logical, UINT dpi)
{
    const double factor = dpi / 96.0;
    return {int(logical.x * factor), int(logical.y * factor), int(logical.width * factor),
            int(logical.height * factor)};
}

UINT MonitorDpi(HMONITOR monitor)
{
    // GetDpiForMonitor lives in Shcore.dll from Windows 8.1 on; looked up at run time so
    // that the program still starts without it.
    using GetDpiForMonitorFn = HRESULT(WINAPI *)(HMONITOR, int, UINT *, UINT *);
    UINT dpi = 96;
    if (HMODULE shcore = LoadLibraryW(L"Shcore.dll")) {
        auto getDpi = reinterpret_cast<GetDpiForMonitorFn>(
            reinterpret_cast<void *>(GetProcAddress(shcore, "GetDpiForMonitor")));
        UINT x = 0, y = 0;
        constexpr int kEffectiveDpi = 0; // MDT_EFFECTIVE_DPI
        if (getDpi && SUCCEEDED(getDpi(monitor, kEffectiveDpi, &x, &y)) && x > 0)
            dpi = x;
        FreeLibrary(shcore);
    }
    return dpi;
}

} // namespace kivo::host

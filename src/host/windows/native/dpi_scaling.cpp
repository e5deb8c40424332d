#include "host/windows/native/dpi_scaling.h"

namespace kivo::host {

Placement ScaleToDpi(const Placement &logical, UINT dpi)
{
    const double factor = dpi / 96.0;
    return {int(logical.x * factor), int(logical.y * factor), int(logical.width * factor),
            int(logical.height * factor)};
}

namespace {

// The engine draws per-monitor DPI aware, as Qt makes a process when it starts. The process
// takes that awareness before its first window, so that the host window is created in the
// same mode as the engine's view and the DPI read below is the monitor's own (a process
// that is not aware is told 96 everywhere).
void BecomePerMonitorDpiAware()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    using SetContextFn = BOOL(WINAPI *)(HANDLE);
    const auto setContext = reinterpret_cast<SetContextFn>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "SetProcessDpiAwarenessContext")));
    // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2, Windows 10 1703 and later.
    if (setContext && setContext(reinterpret_cast<HANDLE>(LONG_PTR(-4))))
        return;
    // Windows 8.1: per-monitor awareness of the first kind.
    using SetAwarenessFn = HRESULT(WINAPI *)(int);
    if (HMODULE shcore = LoadLibraryW(L"Shcore.dll")) {
        if (auto setAwareness = reinterpret_cast<SetAwarenessFn>(
                reinterpret_cast<void *>(GetProcAddress(shcore, "SetProcessDpiAwareness"))))
            setAwareness(2); // PROCESS_PER_MONITOR_DPI_AWARE
        FreeLibrary(shcore);
    }
}

} // namespace

UINT MonitorDpi(HMONITOR monitor)
{
    BecomePerMonitorDpiAware();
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

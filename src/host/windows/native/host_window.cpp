#include "host/windows/native/host_window.h"

#include "host/windows/native/native_plugins.h"

namespace kivo::host {

HostWindow::HostWindow(const EngineProject &project) : engineProject(project) {}

HostWindow::~HostWindow()
{
    viewController.reset();
}

bool HostWindow::OnOpened()
{
    if (!Win32Window::OnOpened())
        return false;
    const RECT area = ClientArea();
    viewController = CreateViewController(area.right - area.left, area.bottom - area.top, engineProject);
    if (!viewController->engine() || !viewController->view())
        return false;
    RegisterNativePlugins(viewController->engine());
    AttachContent(viewController->view()->GetNativeWindow());
    // Created hidden: the window appears with the engine's first picture, not before.
    viewController->engine()->SetNextFrameCallback([this] { ShowNormal(); });
    viewController->ForceRedraw();
    return true;
}

LRESULT HostWindow::HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (viewController) {
        if (const std::optional<LRESULT> result =
                viewController->HandleTopLevelWindowProc(window, message, wparam, lparam))
            return *result;
    }
    // A controller whose engine failed to start stays held until teardown.
    if (message == WM_FONTCHANGE && viewController && viewController->engine())
        viewController->engine()->ReloadSystemFonts();
    return Win32Window::HandleMessage(window, message, wparam, lparam);
}

void HostWindow::OnTeardown()
{
    // Cleared before the release: Teardown runs this hook a second time when it destroys
    // the window itself, and messages may arrive while the engine shuts down.
    if (std::unique_ptr<ViewController> released = std::move(viewController))
        released.reset();
    Win32Window::OnTeardown();
}

} // namespace kivo::host

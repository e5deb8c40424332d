#pragma once
// The program's one top-level window with the UI engine inside: the engine starts with the
// app when the window has been created, its view fills the window, and the window shows
// itself when the engine has drawn its first frame. Every message is offered to the
// engine before the window handles it.

#include "host/windows/native/engine_client.h"
#include "host/windows/native/win32_window.h"

#include <memory>

namespace kivo::host {

class HostWindow : public Win32Window {
public:
    explicit HostWindow(const EngineProject &project);
    ~HostWindow() override;

    ViewController *Controller() const { return viewController.get(); }

protected:
    LRESULT HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) override;
    // Starts the engine for the client area; false when the engine or its view is missing
    // (the window then stays hidden).
    bool OnOpened() override;
    // Shuts the engine view down.
    void OnTeardown() override;

private:
    EngineProject engineProject;
    std::unique_ptr<ViewController> viewController;
};

} // namespace kivo::host

#pragma once
// What the host program needs of the UI engine that runs the app inside its window. No Qt
// here: the program's engine implements it over Qt (host/windows/qt_engine.cpp), and the
// Wine tests of the host window implement it with plain Win32 windows.

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kivo::host {

// Where the app lives, as the engine is started with it. The paths stay relative as built;
// the engine resolves them against the program's folder.
struct EngineProject {
    // `folder` is the app's folder beside the program ("data").
    explicit EngineProject(const std::wstring &folder);

    std::wstring assetsPath;
    std::wstring icuDataPath;
    std::wstring appLibraryPath;
    // Empty: the app's default entry point.
    std::string entrypoint;
    std::vector<std::string> entrypointArguments;
    std::int32_t gpuPreference = 0;
    std::int32_t uiThreadPolicy = 0;
    std::int32_t reserved = 0;
};

// Handed to each native plug-in when it registers; what it offers is the engine's business.
class PluginRegistrar {
public:
    virtual ~PluginRegistrar() = default;
};

class Engine {
public:
    virtual ~Engine() = default;
    // The registrar of the plug-in registered under `name`; the same one for the same name.
    virtual PluginRegistrar *GetRegistrarForPlugin(const char *name) = 0;
    virtual void ReloadSystemFonts() = 0;
    // `callback` runs once, when the engine presents its next frame.
    virtual void SetNextFrameCallback(std::function<void()> callback) = 0;
};

class View {
public:
    virtual ~View() = default;
    virtual HWND GetNativeWindow() const = 0;
};

// The engine running the app, with its view. Releasing it shuts the view and the app down.
class ViewController {
public:
    virtual ~ViewController() = default;
    // Null when the engine could not start or its view could not be made.
    virtual Engine *engine() const = 0;
    virtual View *view() const = 0;
    // Offers a message of the top-level window to the engine first; a value when it was
    // handled there (the message's result), none when the window should handle it.
    virtual std::optional<LRESULT> HandleTopLevelWindowProc(HWND window, UINT message, WPARAM wparam,
                                                            LPARAM lparam) = 0;
    virtual void ForceRedraw() = 0;
};

// The engine runtime, linked into the program: starts the engine with `project` and makes
// its view, `width` x `height` pixels. Check engine() and view() of the result.
std::unique_ptr<ViewController> CreateViewController(int width, int height, const EngineProject &project);

// Lets the engine write to standard output and error again after they were reopened.
void ResyncOutputStreams();

} // namespace kivo::host

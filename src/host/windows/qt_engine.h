#pragma once
// The host program's UI engine over Qt. Starting it starts the app (the application object,
// the configuration and the start-up, as the Linux program does); its view is a plain
// child window into which the app's main window is embedded as a native child, so that the
// host window can take the view in and size it like any child window. The engine's frame
// is a paint of the main window; a top-level message it is offered goes to Qt's native
// event filters, where the plug-ins that want such messages listen.

#include "app/app_main.h"
#include "app/window_host.h"
#include "host/windows/native/engine_client.h"
#include "host/windows/native/engine_view_window.h"

#include <QObject>
#include <QPointer>
#include <QWindow>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kivo::host {

class QtEngine;

class QtPluginRegistrar : public PluginRegistrar {
public:
    explicit QtPluginRegistrar(QtEngine &engine) : m_engine(engine) {}
    QtEngine &engine() const { return m_engine; }

private:
    QtEngine &m_engine;
};

// Makes the manager of the app's main window inside the host window (the window manager
// plug-in registers it).
using WindowManagerFactory = std::unique_ptr<WindowControl> (*)(MainWindow *window, QtEngine &engine);

class QtEngine : public QObject, public Engine, public WindowHost {
    Q_OBJECT
public:
    // `view` is the engine's view window; it must outlive the engine.
    explicit QtEngine(const EngineViewWindow &view);
    ~QtEngine() override;

    // Starts the app of `project`; false, with the reason logged, when the app's assets
    // are missing.
    bool start(const EngineProject &project);

    PluginRegistrar *GetRegistrarForPlugin(const char *name) override;
    void ReloadSystemFonts() override;
    void SetNextFrameCallback(std::function<void()> callback) override;

    std::unique_ptr<WindowControl> open(MainWindow *window) override;
    void exit(int code) override;

    void setWindowManagerFactory(WindowManagerFactory factory) { m_windowManagerFactory = factory; }
    // The host's top-level window, once it has taken the view in.
    HWND topLevelWindow() const;
    // Whether a frame was presented since the next-frame callback was last handed over: the
    // host window then shows itself.
    bool framePresented() const { return m_framePresented; }
    // Set by exit(): the close that follows ends the program instead of being intercepted.
    bool exitRequested() const { return m_exitRequested; }
    void redraw();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void presentPendingFrame();

    const EngineViewWindow &m_view;
    std::vector<std::string> m_arguments;
    std::vector<char *> m_argv;
    int m_argc = 0;
    std::map<std::string, std::unique_ptr<QtPluginRegistrar>> m_registrars;
    std::function<void()> m_nextFrame;
    bool m_framePresented = false;
    bool m_exitRequested = false;
    WindowManagerFactory m_windowManagerFactory = nullptr;
    QPointer<MainWindow> m_window;
    // The view as Qt sees it: the main window's parent, so it goes after the main window
    // and before the application object.
    std::unique_ptr<QWindow> m_viewWindow;
    std::unique_ptr<App> m_app;
};

} // namespace kivo::host

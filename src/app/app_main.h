#pragma once

#include "app/startup.h"
#include "app/window_host.h"

#include <QCoreApplication>

#include <memory>

namespace kivo {

// The app's entry: the application object (a QApplication where there is a display), the
// configuration and the start-up, begun from the event loop. The Linux program runs Qt's
// event loop over it; the Windows host program runs its own message loop.
class App {
public:
    // `host` (may be null: a window of its own) and `argv` must outlive the app.
    App(int &argc, char **argv, WindowHost *host = nullptr);
    ~App();

    QCoreApplication &application() { return *m_application; }
    Startup &startup() { return *m_startup; }
    // Ends the start-up and everything it made (the services, the window); the application
    // object stays until the app goes.
    void stop() { m_startup.reset(); }

private:
    std::unique_ptr<QCoreApplication> m_application;
    std::unique_ptr<Startup> m_startup; // goes first: it lives on the application object
};

} // namespace kivo

#pragma once

#include "app/startup.h"
#include "app/window_host.h"

#include <QByteArray>
#include <QCoreApplication>

#include <memory>

namespace kivo {

// The app's entry: the application object (a QApplication where there is a display), the
// configuration and the start-up, begun from the event loop. The Linux program runs Qt's
// event loop over it; the Windows host program runs its own message loop.
class App {
public:
    // `host` (may be null: a window of its own) must outlive the app. Of the command line
    // only the program's name is used: the program reads no options, and Qt's own
    // (-platform, -style, -reverse, ...) must not change it either.
    App(int argc, char **argv, WindowHost *host = nullptr);
    ~App();

    QCoreApplication &application() { return *m_application; }
    Startup &startup() { return *m_startup; }
    // Ends the start-up and everything it made (the services, the window); the application
    // object stays until the app goes.
    void stop() { m_startup.reset(); }

private:
    // What Qt sees of the command line; it keeps references to both.
    QByteArray m_programName;
    int m_argc = 1;
    char *m_argv[2] = {nullptr, nullptr};
    std::unique_ptr<QCoreApplication> m_application;
    std::unique_ptr<Startup> m_startup; // goes first: it lives on the application object
};

} // namespace kivo

#pragma once
// The app's services offline (no backend configured, no engines, a system proxy that does
// nothing, settings in memory), for the screens' tests and pictures.

#include "app/service_tree.h"
#include "screens/screen_services.h"

#include <QTemporaryDir>
#include <QWidget>

#include <memory>

namespace kivo::test {

class ScreenRig {
public:
    // Offline; or on the backend that `backend` names (its data and engine folders are the rig's).
    explicit ScreenRig(const AppConfig &backend = AppConfig());
    ~ScreenRig();

    ServiceTree &tree() { return *m_tree; }
    // The services, with exitApp counting its calls into exits.
    ScreenServices services();
    // Sets the language and waits until the service has it.
    void setLanguage(const QString &code);

    int exits = 0;

private:
    QTemporaryDir m_dir;
    std::unique_ptr<ServiceTree> m_tree;
};

// The child widget of that name; a missing one ends the test at once.
template <typename T>
T *child(const QWidget *w, const QString &name)
{
    T *c = w->findChild<T *>(name);
    if (!c)
        qFatal("no %s", qPrintable(name));
    return c;
}

} // namespace kivo::test

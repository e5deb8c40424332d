#pragma once

#include "app/desktop.h"
#include "app/service_tree.h"
#include "app/single_instance.h"
#include "core/app_config.h"

#include <QCoro/QCoroTask>
#include <QObject>

#include <memory>

namespace kivo {

// The program's start-up: one instance only, the backend and the remote configuration,
// then the service tree, and with `desktop` the tray, hot key and launch at start-up
// (which need a QApplication). Every stage is guarded; only the second-instance exit ends it.
class Startup : public QObject {
    Q_OBJECT
public:
    explicit Startup(AppConfig config, bool desktop = false, QObject *parent = nullptr);
    ~Startup() override;

    // Ends the event loop with exit code 0 when another instance runs.
    QCoro::Task<> run();

    ServiceTree *tree() const { return m_tree.get(); }
    Desktop *desktop() const { return m_desktop.get(); }
    SingleInstance &singleInstance() { return m_single; }

Q_SIGNALS:
    // The tree is built and handed to the root.
    void ready(bool configLoaded);

private:
    AppConfig m_config;
    bool m_withDesktop;
    SingleInstance m_single;
    std::unique_ptr<ServiceTree> m_tree;
    std::unique_ptr<Desktop> m_desktop; // after the tree: it goes first
};

} // namespace kivo

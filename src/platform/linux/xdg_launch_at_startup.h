#pragma once

#include "platform/launch_at_startup.h"

#include <QStringList>

namespace kivo {

// An XDG autostart entry: "<name>.desktop" in $XDG_CONFIG_HOME/autostart (else
// ~/.config/autostart) that runs the executable.
class XdgLaunchAtStartup : public LaunchAtStartup {
public:
    void setup(const QString &appName, const QString &appPath) override;
    void enable() override;
    void disable() override;
    // The entry runs this executable and is neither Hidden nor switched off in GNOME's
    // start-up settings (X-GNOME-Autostart-enabled=false).
    bool isEnabled() override;

    QString entryPath() const;

    // The Exec value that runs `path` with no arguments, quoted and escaped for a desktop entry.
    static QString execValue(const QString &path);
    // The arguments an Exec value stands for; empty when it cannot be read.
    static QStringList execArguments(const QString &value);

private:
    void requireSetup() const;

    QString m_name;
    QString m_path;
};

} // namespace kivo

#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

namespace kivo::testpeers {

// A private desktop session for the real settings tools: its own HOME and config folder,
// GNOME settings in a key file instead of dconf, KDE's kioslaverc in that folder.
class PrivateDesktop {
public:
    PrivateDesktop();

    bool isValid() const { return m_dir.isValid(); }
    QString path() const { return m_dir.path(); }
    QProcessEnvironment environment() const;
    // Makes this process's own environment the desktop's (for child processes it starts).
    void applyToProcess() const;

    // "schema key" -> the GVariant text gsettings prints.
    QString gget(const QString &schemaKey) const;
    void gset(const QString &schemaKey, const QString &value) const;
    // kioslaverc [Proxy Settings]; an empty text for an absent key.
    QString kread(const QString &key) const;
    void kwrite(const QString &key, const QString &value) const;

    // GLib's key file that holds the desktop's GNOME settings.
    QString gnomeKeyFile() const { return path() + QStringLiteral("/.config/glib-2.0/settings/keyfile"); }
    QString kdeFile() const { return path() + QStringLiteral("/.config/kioslaverc"); }

    // The user's own proxy: manual 10.20.30.40:3128 with an ignore list of their own.
    void setUserProxy() const;
    // Every proxy key, for comparing before and after.
    QString snapshot() const;

private:
    QString run(const QString &program, const QStringList &args) const;

    QTemporaryDir m_dir;
};

// Makes a file read-only while it lives, for this process too: where the process runs
// as root, it also gives up its right to write past file modes (the effective
// CAP_DAC_OVERRIDE and kin of the calling thread) until then.
class WriteProtected {
public:
    explicit WriteProtected(QString path);
    ~WriteProtected();
    WriteProtected(const WriteProtected &) = delete;
    WriteProtected &operator=(const WriteProtected &) = delete;

    bool isValid() const { return m_valid; }

private:
    QString m_path;
    bool m_valid = false;
    bool m_droppedCaps = false;
};

} // namespace kivo::testpeers

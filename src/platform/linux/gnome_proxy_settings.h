#pragma once

#include <QList>
#include <QMap>
#include <QString>

#include <utility>

namespace kivo {

// GNOME's proxy settings (org.gnome.system.proxy and its http/https children), read and
// written in this process through GIO's GSettings, the library behind the gsettings tool.
// Values travel as GVariant texts, as `gsettings get` prints them and `gsettings set`
// takes them. A tool run costs tens of milliseconds; a connect needs a dozen of them.
class GnomeProxySettings {
public:
    // `keyFile` empty: the session's own settings backend (dconf). Otherwise GLib's key-file
    // backend over that file, opened afresh for each call so that every read sees what
    // other processes wrote.
    explicit GnomeProxySettings(QString keyFile = {});

    // False where the schemas are not installed, only GLib's memory backend exists (no
    // desktop would ever see a change), or dconf has no session bus to write through.
    bool isAvailable() const;
    // Why not, in a few words; empty when available.
    QString whyUnavailable() const;
    // "schema key" -> GVariant text; keys of unknown schemas are left out.
    QMap<QString, QString> read(const QStringList &schemaKeys) const;
    // ("schema key", GVariant text) pairs, one change per schema, applied in the order in
    // which the schemas first appear, flushed and read back before returning. Throws
    // AppException for an unknown key, a key locked down by the administrator, or a text
    // that is not a value of the key's type (nothing of that call is written then), and
    // for values that do not read back as written (a settings file that cannot be
    // written).
    void write(const QList<std::pair<QString, QString>> &values) const;

private:
    QString m_keyFile;
};

} // namespace kivo

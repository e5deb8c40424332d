#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

namespace kivo {

// One group of a KDE configuration file (kioslaverc and the like), read and edited in
// place: KConfig's escapes, its "<file>.lock" lock, an atomic replace. Lines outside the
// edited keys stay as they are. Running kreadconfig/kwriteconfig costs tens of
// milliseconds per key.
class KdeConfigFile {
public:
    KdeConfigFile(QString path, QString group);

    QString path() const { return m_path; }

    // The plain values of `keys` that are set (absent keys are left out).
    QMap<QString, QString> read(const QStringList &keys) const;
    // Sets each key to its value, or deletes it for std::nullopt, and reads the file back.
    // Throws AppException when the file cannot be locked or written, or when the group or
    // a key is locked down ("[$i]") (nothing is changed then), and when a key does not
    // read back as written.
    void write(const QList<std::pair<QString, std::optional<QString>>> &changes) const;

    // KConfig's value escapes.
    static QString escape(const QString &value);
    static QString unescape(const QString &text);

private:
    QString m_path;
    QString m_group;
};

} // namespace kivo

/*
 * Reads and writes the journal as one compact JSON object. read() maps a missing, unreadable or
 * non-object file to none, while write() throws instead.
 */
#include "platform/proxy_journal.h"

#include "core/failures.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSaveFile>

namespace kivo::proxy_journal {

std::optional<QJsonObject> read(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll());
    if (!doc.isObject())
        return std::nullopt;
    return doc.object();
}

void write(const QString &path, const QJsonObject &root)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile f(path);
    // commit() replaces the journal only after the whole content is written. Any failing step,
    // including setting owner-only permissions, throws with the file's error string.
    if (!f.open(QIODevice::WriteOnly) || !f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        || f.write(QJsonDocument(root).toJson(QJsonDocument::Compact)) < 0 || !f.commit())
        throw AppException(QStringLiteral("cannot save the proxy settings to %1: %2").arg(path, f.errorString()));
}

} // namespace kivo::proxy_journal

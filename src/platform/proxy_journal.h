#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

namespace kivo {

// Where a system proxy keeps the user's own settings until they are back: a JSON object
// in a file only the user can read, replaced atomically, so that a crash loses nothing.
namespace proxy_journal {

// None when there is no journal (or it cannot be read as one).
std::optional<QJsonObject> read(const QString &path);
// Throws AppException when it cannot be saved.
void write(const QString &path, const QJsonObject &root);

} // namespace proxy_journal

} // namespace kivo

/*
 * Keeps settings as one flat JSON object of strings in the file at m_path. Nothing is cached:
 * every operation reloads the whole file, and write and remove rewrite it in full through
 * QSaveFile. The coroutines complete without suspending.
 */
#include "peers/json_file_store.h"

#include "core/failures.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

namespace kivo::test {

QMap<QString, QString> JsonFileStore::load() const
{
    QMap<QString, QString> out;
    QFile f(m_path);
    // A missing or unreadable file, or content that is not a JSON object, loads as an empty map.
    // Non-string values load as empty strings.
    if (!f.open(QIODevice::ReadOnly))
        return out;
    const QJsonObject o = QJsonDocument::fromJson(f.readAll()).object();
    for (auto it = o.begin(); it != o.end(); ++it)
        out.insert(it.key(), it.value().toString());
    return out;
}

void JsonFileStore::save(const QMap<QString, QString> &values) const
{
    QJsonObject o;
    for (auto it = values.begin(); it != values.end(); ++it)
        o.insert(it.key(), it.value());
    QSaveFile f(m_path);
    // QSaveFile replaces the file only on commit, so a failed write leaves the old content and
    // raises AppException.
    if (!f.open(QIODevice::WriteOnly) || f.write(QJsonDocument(o).toJson()) < 0 || !f.commit())
        throw AppException(QStringLiteral("cannot write the test store"));
}

QCoro::Task<std::optional<QString>> JsonFileStore::read(QString key)
{
    const auto values = load();
    // The contains check lets a stored empty string be told apart from a key that is absent.
    if (!values.contains(key))
        co_return std::nullopt;
    co_return values.value(key);
}

QCoro::Task<> JsonFileStore::write(QString key, QString value)
{
    // Read-modify-write of the whole file, so keys written by another process since the last call
    // are kept.
    auto values = load();
    values.insert(key, value);
    save(values);
    co_return;
}

QCoro::Task<> JsonFileStore::remove(QString key)
{
    auto values = load();
    values.remove(key);
    save(values);
    co_return;
}

QCoro::Task<QMap<QString, QString>> JsonFileStore::readAll()
{
    co_return load();
}

} // namespace kivo::test

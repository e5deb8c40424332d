/*
 * Implements SettingsStore over the public map. The two public flags make reads (read, readAll) or
 * writes (write, remove) throw AppException before the map is touched.
 */
#include "platform/memory_settings_store.h"

#include "core/failures.h"

namespace kivo {

QCoro::Task<std::optional<QString>> MemorySettingsStore::read(QString key)
{
    if (failReads)
        throw AppException(QStringLiteral("settings store read failed"));
    // contains() separates an absent key from one stored with an empty value, which value() alone
    // would not.
    if (!values.contains(key))
        co_return std::nullopt;
    co_return values.value(key);
}

QCoro::Task<> MemorySettingsStore::write(QString key, QString value)
{
    if (failWrites)
        throw AppException(QStringLiteral("settings store write failed"));
    values.insert(key, value);
    co_return;
}

QCoro::Task<> MemorySettingsStore::remove(QString key)
{
    if (failWrites)
        throw AppException(QStringLiteral("settings store write failed"));
    values.remove(key);
    co_return;
}

QCoro::Task<QMap<QString, QString>> MemorySettingsStore::readAll()
{
    if (failReads)
        throw AppException(QStringLiteral("settings store read failed"));
    co_return values;
}

} // namespace kivo

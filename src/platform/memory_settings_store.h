#pragma once

#include "platform/settings_store.h"

namespace kivo {

// A store that keeps its values in memory only; for tests and for callers that must
// run without a user profile. Failures can be switched on to exercise error paths.
class MemorySettingsStore : public SettingsStore {
    Q_OBJECT
public:
    using SettingsStore::SettingsStore;

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString value) override;
    QCoro::Task<> remove(QString key) override;
    QCoro::Task<QMap<QString, QString>> readAll() override;

    QMap<QString, QString> values;
    bool failReads = false;
    bool failWrites = false;
};

} // namespace kivo

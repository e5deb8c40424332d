#pragma once

#include "platform/settings_store.h"

namespace kivo::test {

// A settings store in a plain JSON file, so that a second process can read what the
// first one stored. For tests only: nothing in it is protected.
class JsonFileStore : public SettingsStore {
    Q_OBJECT
public:
    explicit JsonFileStore(QString path, QObject *parent = nullptr) : SettingsStore(parent), m_path(std::move(path)) {}

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString value) override;
    QCoro::Task<> remove(QString key) override;
    QCoro::Task<QMap<QString, QString>> readAll() override;

private:
    QMap<QString, QString> load() const;
    void save(const QMap<QString, QString> &values) const;
    QString m_path;
};

} // namespace kivo::test

#pragma once

#include "platform/blob_protector.h"
#include "platform/settings_store.h"

#include <memory>

namespace kivo {

// The settings map as one protected file. Writes replace the file atomically, so a
// crash mid-write leaves the previous map whole. A file that cannot be unprotected or
// parsed is moved aside (kept for the user), logged, and the store starts empty.
class EncryptedFileStore : public SettingsStore {
    Q_OBJECT
public:
    EncryptedFileStore(QString path, std::unique_ptr<BlobProtector> protector, QObject *parent = nullptr);
    ~EncryptedFileStore() override;

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString value) override;
    QCoro::Task<> remove(QString key) override;
    QCoro::Task<QMap<QString, QString>> readAll() override;

    QString location() const override { return m_path; }

Q_SIGNALS:
    void loadFinished();
    void saveFinished();

private:
    QCoro::Task<> ensureLoaded();
    QCoro::Task<> load();
    QCoro::Task<> flush(quint64 generation);
    QCoro::Task<> persist(QMap<QString, QString> snapshot);

    QString m_path;
    std::unique_ptr<BlobProtector> m_protector;
    QMap<QString, QString> m_values;
    enum class State { Unloaded, Loading, Loaded } m_state = State::Unloaded;
    bool m_saving = false;
    quint64 m_generation = 0;      // changes made in memory
    quint64 m_savedGeneration = 0; // changes known to be on disk
};

// The platform's store for the current user, in `dataDir`.
std::unique_ptr<SettingsStore> createSettingsStore(const QString &dataDir, QObject *parent = nullptr);

} // namespace kivo

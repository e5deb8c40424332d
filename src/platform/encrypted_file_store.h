#pragma once

#include "platform/blob_protector.h"
#include "platform/settings_store.h"

#include <QElapsedTimer>
#include <QTimer>

#include <chrono>
#include <memory>

namespace kivo {

// The settings map as one protected file. Writes replace the file atomically, so a
// crash mid-write leaves the previous map whole. A file that cannot be unprotected or
// parsed is moved aside (kept for the user), logged, and the store starts empty.
//
// An intact file whose key cannot be had now (the keyring absent, or not answering) is
// neither moved aside nor written: the store says so in the log, reads of what is in the
// file fail with SettingsSealed (its values are unknown, not absent), changes are kept in
// memory, and the key is asked for again every `keyRetryInterval` (and at a use after
// it). Once it has the key, the file's values come back under the changes made
// meanwhile, those are saved, and unsealed() is emitted.
class EncryptedFileStore : public SettingsStore {
    Q_OBJECT
public:
    EncryptedFileStore(QString path, std::unique_ptr<BlobProtector> protector, QObject *parent = nullptr);
    ~EncryptedFileStore() override;

    // Reads see the values in memory; writes complete once on disk, or, while the key
    // cannot be had, once kept in memory to be saved when it can. While it cannot be
    // had, reads of keys this run has not changed fail with SettingsSealed.
    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString value) override;
    QCoro::Task<> remove(QString key) override;
    QCoro::Task<QMap<QString, QString>> readAll() override;

    QString location() const override { return m_path; }

    // The file's key could not be had: nothing is saved for now.
    bool isHeldInMemory() const { return m_sealed; }
    void setKeyRetryInterval(std::chrono::milliseconds interval);
    static constexpr std::chrono::milliseconds kKeyRetryInterval{60000};

Q_SIGNALS:
    void loadFinished();
    void saveFinished();

private:
    struct FileRead {
        enum class Outcome { absent, read, keyUnavailable, unreadable } outcome = Outcome::absent;
        QMap<QString, QString> values;
        QString problem;
    };

    QCoro::Task<> ensureLoaded();
    QCoro::Task<> load();
    QCoro::Task<> retryKey();
    void seal(const QString &problem);
    QCoro::Task<FileRead> readFile();
    void moveAside(const QString &problem);
    void change(const QString &key, const std::optional<QString> &value);
    QCoro::Task<> flush(quint64 generation);
    QCoro::Task<> persist(QMap<QString, QString> snapshot);

    QString m_path;
    std::unique_ptr<BlobProtector> m_protector;
    QMap<QString, QString> m_values;
    enum class State { Unloaded, Loading, Loaded } m_state = State::Unloaded;
    bool m_saving = false;
    quint64 m_generation = 0;      // changes made in memory
    quint64 m_savedGeneration = 0; // changes known to be on disk
    // The file is intact but its key cannot be had: it is never written meanwhile.
    bool m_sealed = false;
    bool m_askingForKey = false;
    QString m_sealedBecause;
    QTimer *m_keyRetry = nullptr; // asks for the key again while sealed
    QMap<QString, std::optional<QString>> m_unsaved; // changes while sealed; nothing = removed
    QElapsedTimer m_sinceKeyAsked;
    std::chrono::milliseconds m_keyRetryInterval = kKeyRetryInterval;
};

// The platform's store for the current user, in `dataDir`.
std::unique_ptr<SettingsStore> createSettingsStore(const QString &dataDir, QObject *parent = nullptr);

} // namespace kivo

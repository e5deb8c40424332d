#pragma once

#include "core/failures.h"

#include <QCoro/QCoroTask>
#include <QMap>
#include <QObject>
#include <QString>

#include <optional>

namespace kivo {

// A read that cannot be answered now: the settings' key cannot be had (the keyring is
// absent or does not answer), so whether the key is stored, and what it holds, is unknown.
// Never to be taken for "absent".
class SettingsSealed : public AppException {
public:
    explicit SettingsSealed(const QString &why)
        : AppException(QStringLiteral("The settings cannot be read now: their key cannot be had (%1)").arg(why))
    {
    }
};

// The encrypted per-user key-value store of strings. Every persisted setting goes
// through it; booleans are stored as "true" or "false".
class SettingsStore : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~SettingsStore() override = default;

    // The stored text, or nothing when the key is absent. Throws SettingsSealed while the
    // settings' key cannot be had (unless this run changed the key meanwhile), and
    // AppException when the store cannot be read at all.
    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    // Completes once the value is safely on disk; throws AppException when it is not. A
    // value the store holds already is not written again.
    virtual QCoro::Task<> write(QString key, QString value) = 0;
    virtual QCoro::Task<> remove(QString key) = 0;
    virtual QCoro::Task<QMap<QString, QString>> readAll() = 0;

    // Where the values are kept, for the user's information; empty when nowhere on disk.
    virtual QString location() const { return QString(); }

Q_SIGNALS:
    // The settings' key can be had again after reads failed with SettingsSealed: the
    // stored values, under what this run changed meanwhile, can be read. Whoever read
    // settings meanwhile reads them again.
    void unsealed();
};

} // namespace kivo

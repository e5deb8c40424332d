#pragma once

#include <QCoro/QCoroTask>
#include <QMap>
#include <QObject>
#include <QString>

#include <optional>

namespace kivo {

// The encrypted per-user key-value store of strings. Every persisted setting goes
// through it; booleans are stored as "true" or "false".
class SettingsStore : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~SettingsStore() override = default;

    // The stored text, or nothing when the key is absent. Throws AppException when the
    // store cannot be read at all.
    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    // Completes once the value is safely on disk; throws AppException when it is not. A
    // value the store holds already is not written again.
    virtual QCoro::Task<> write(QString key, QString value) = 0;
    virtual QCoro::Task<> remove(QString key) = 0;
    virtual QCoro::Task<QMap<QString, QString>> readAll() = 0;

    // Where the values are kept, for the user's information; empty when nowhere on disk.
    virtual QString location() const { return QString(); }
};

} // namespace kivo

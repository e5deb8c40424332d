#pragma once

#include <QString>

namespace kivo {

// A lock on a file that one process holds while it lives: the system lets go of it when
// that process ends, however it ends, so a lock left by a crash is never mistaken for a
// running holder, nor a running holder (stopped, busy) for a stale lock. Another holder
// may be another process or another InstanceLock of this one.
class InstanceLock {
public:
    explicit InstanceLock(QString path);
    ~InstanceLock();
    InstanceLock(const InstanceLock &) = delete;
    InstanceLock &operator=(const InstanceLock &) = delete;

    enum class Result {
        taken,         // this object holds it now (or held it already)
        heldElsewhere, // another holder has it
        failed,        // the file cannot be opened: `error` says why
    };
    Result tryLock(QString *error = nullptr);
    bool isLocked() const { return m_handle != kNone; }
    const QString &path() const { return m_path; }

private:
    static constexpr qintptr kNone = -1;
    QString m_path;
    qintptr m_handle = kNone; // a file descriptor, or a Windows file handle
};

} // namespace kivo

#include "platform/instance_lock.h"

#include <QDir>

#include <windows.h>

namespace kivo {

InstanceLock::InstanceLock(QString path) : m_path(std::move(path)) {}

InstanceLock::~InstanceLock()
{
    if (m_handle != kNone)
        CloseHandle(reinterpret_cast<HANDLE>(m_handle));
}

InstanceLock::Result InstanceLock::tryLock(QString *error)
{
    if (m_handle != kNone)
        return Result::taken;
    // Opened without sharing: while this handle is open, every other open of the file
    // fails, and the system closes it when the process ends.
    const std::wstring path = QDir::toNativeSeparators(m_path).toStdWString();
    const HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD why = GetLastError();
        if (why == ERROR_SHARING_VIOLATION || why == ERROR_LOCK_VIOLATION)
            return Result::heldElsewhere;
        if (error)
            *error = QStringLiteral("Windows error %1").arg(why);
        return Result::failed;
    }
    m_handle = reinterpret_cast<qintptr>(h);
    return Result::taken;
}

} // namespace kivo

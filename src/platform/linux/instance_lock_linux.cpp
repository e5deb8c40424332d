#include "platform/instance_lock.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace kivo {

InstanceLock::InstanceLock(QString path) : m_path(std::move(path)) {}

InstanceLock::~InstanceLock()
{
    // Closing the descriptor lets go of the lock; the file stays for the next holder.
    if (m_handle != kNone)
        ::close(int(m_handle));
}

InstanceLock::Result InstanceLock::tryLock(QString *error)
{
    if (m_handle != kNone)
        return Result::taken;
    const int fd = ::open(QFile::encodeName(m_path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (error)
            *error = QString::fromLocal8Bit(std::strerror(errno));
        return Result::failed;
    }
    // flock belongs to this open file: a second open of the same file, in this process
    // or another, does not get it.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int why = errno;
        ::close(fd);
        if (why == EWOULDBLOCK)
            return Result::heldElsewhere;
        if (error)
            *error = QString::fromLocal8Bit(std::strerror(why));
        return Result::failed;
    }
    m_handle = fd;
    return Result::taken;
}

} // namespace kivo

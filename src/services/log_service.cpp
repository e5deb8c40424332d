#include "services/log_service.h"

#include "core/failures.h"
#include "core/log.h"
#include "platform/share.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kivo {
namespace {

QString folderFor(const QString &tempFolder)
{
#ifdef Q_OS_UNIX
    // The temporary folder is shared by all users: a folder of our own, per user.
    return tempFolder + QStringLiteral("/kivo_vpn-") + QString::number(::getuid());
#else
    // Windows' temporary folder is the user's own already.
    return tempFolder + QStringLiteral("/kivo_vpn");
#endif
}

// Makes the folder, or accepts it only when it is a real folder of this user, and leaves
// it readable by this user only.
void makePrivateFolder(const QString &path)
{
#ifdef Q_OS_UNIX
    const QByteArray native = QFile::encodeName(path);
    auto failure = [&](const char *what) {
        return AppException(QStringLiteral("%1 %2: %3").arg(QLatin1String(what), path, QString::fromLocal8Bit(std::strerror(errno))));
    };
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        throw failure("cannot create");
    struct stat st {};
    if (::lstat(native.constData(), &st) != 0)
        throw failure("cannot inspect");
    // A link or another user's folder in a shared temporary folder could hand the file to someone else.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        throw AppException(path + QStringLiteral(" is not a folder of this user"));
    if ((st.st_mode & 077) != 0 && ::chmod(native.constData(), 0700) != 0)
        throw failure("cannot restrict");
#else
    if (!QDir().mkpath(path))
        throw AppException(QStringLiteral("cannot create ") + path);
#endif
}

} // namespace

QString LogService::exportPath(const QString &tempFolder)
{
    return folderFor(tempFolder) + QLatin1Char('/') + QLatin1String(kFileName);
}

std::optional<QString> LogService::exportLogs()
{
    const auto share = createShare();
    return exportLogs(*share, QDir::tempPath());
}

std::optional<QString> LogService::exportLogs(Share &share, const QString &tempFolder)
{
    std::optional<QString> written;
    try {
        if (tempFolder.isEmpty())
            throw AppException(QStringLiteral("no temporary folder"));
        makePrivateFolder(folderFor(tempFolder));
        const QString path = exportPath(tempFolder);
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            throw AppException(QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
        file.write(Log::lines().join(QLatin1Char('\n')).toUtf8());
        if (!file.commit())
            throw AppException(QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
        if (!QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
            throw AppException(QStringLiteral("cannot restrict ") + path);
        written = path;
        share.shareFile(path, QLatin1String(kShareText));
    } catch (const std::exception &e) {
        Log::line(QStringLiteral("Error exporting logs: ") + errorText(e));
    }
    return written;
}

} // namespace kivo

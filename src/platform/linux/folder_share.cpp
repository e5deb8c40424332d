/*
 * Shares a file by opening its folder through the injected URL opener. The text argument is
 * ignored, and a missing file or an opener that refuses throws AppException.
 */
#include "platform/linux/folder_share.h"

#include "core/failures.h"

#include <QFileInfo>

namespace kivo {

FolderShare::FolderShare(UrlOpener opener) : m_opener(std::move(opener)) {}

void FolderShare::shareFile(const QString &path, const QString &)
{
    const QFileInfo file(path);
    // A directory fails here as well as a missing path, since isFile is false for both.
    if (!file.isFile())
        throw AppException(QStringLiteral("no file to share at ") + path);
    const QString folder = file.absolutePath();
    if (!m_opener(QUrl::fromLocalFile(folder)))
        throw AppException(QStringLiteral("no file manager could open ") + folder);
}

} // namespace kivo

#include "platform/windows/explorer_share.h"

#include "core/failures.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>

#include <windows.h>

namespace kivo {
namespace {

// The full path, so that no explorer.exe beside the app or on PATH is started instead.
QString explorerPath()
{
    wchar_t folder[MAX_PATH];
    const UINT n = GetWindowsDirectoryW(folder, MAX_PATH);
    if (n == 0 || n >= MAX_PATH)
        throw AppException(QStringLiteral("the Windows folder is unknown"));
    return QString::fromWCharArray(folder, int(n)) + QStringLiteral("\\explorer.exe");
}

} // namespace

void ExplorerShare::shareFile(const QString &path, const QString &)
{
    const QFileInfo file(path);
    if (!file.isFile())
        throw AppException(QStringLiteral("no file to share at ") + path);
    // "/select," and the path as two arguments: QProcess quotes the path, which Explorer reads.
    const QStringList args{QStringLiteral("/select,"), QDir::toNativeSeparators(file.absoluteFilePath())};
    if (!QProcess::startDetached(explorerPath(), args))
        throw AppException(QStringLiteral("Explorer could not be started"));
}

} // namespace kivo

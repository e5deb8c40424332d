/*
 * Finds the program's own files: the installed copy beside the executable is preferred, else the
 * path is taken relative to the current working folder.
 */
#include "core/asset_path.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace kivo {

QString assetRoot()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/data/app_assets");
}

QString resolveAssetPath(const QString &assetPath)
{
    const QString installed = QDir(assetRoot()).filePath(assetPath);
    if (QFileInfo::exists(installed))
        return installed;
    return QDir::current().filePath(assetPath);
}

} // namespace kivo

#pragma once

#include <QString>

namespace kivo {

// The folder of the program's own files in the deliverable: "data/app_assets" beside the
// executable, holding "assets/icon/..." (the pictures) and "assets/xray" (the engines and
// their data files).
QString assetRoot();

// Where an asset path such as "assets/icon/tray_icon.ico" or "assets/xray" is: under
// assetRoot() when it exists there, else under the working folder (a program run from
// the source tree). The answer is a path even when neither exists.
QString resolveAssetPath(const QString &assetPath);

} // namespace kivo

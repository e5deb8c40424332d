#pragma once

#include "platform/share.h"
#include "platform/url_launcher.h"

namespace kivo {

// Opens the file's folder in the desktop's file manager (xdg-open or the desktop's own
// handler), where the user can take the file on.
class FolderShare : public Share {
public:
    explicit FolderShare(UrlOpener opener = openWithDesktop);

    void shareFile(const QString &path, const QString &text) override;

private:
    UrlOpener m_opener;
};

} // namespace kivo

#pragma once

#include <QString>
#include <QUrl>

#include <functional>

namespace kivo {

// Hands a URL to the desktop's default handler; whether one took it.
using UrlOpener = std::function<bool(const QUrl &)>;
// QDesktopServices::openUrl; needs a QGuiApplication.
bool openWithDesktop(const QUrl &url);

// Opens web addresses in the default browser.
class UrlLauncher {
public:
    explicit UrlLauncher(UrlOpener opener = openWithDesktop);

    // Opens `address` when it is an http or https URL with a host; anything else (empty,
    // other schemes, no host) opens nothing. Whether a browser took it.
    bool open(const QString &address) const;

    static bool isWebAddress(const QUrl &url);

private:
    UrlOpener m_opener;
};

} // namespace kivo

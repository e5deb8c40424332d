/*
 * Passes only http or https URLs with a host to the injected opener, which defaults to
 * QDesktopServices.
 */
#include "platform/url_launcher.h"

#include "core/log.h"

#include <QDesktopServices>

namespace kivo {

bool openWithDesktop(const QUrl &url)
{
    return QDesktopServices::openUrl(url);
}

UrlLauncher::UrlLauncher(UrlOpener opener) : m_opener(std::move(opener)) {}

bool UrlLauncher::isWebAddress(const QUrl &url)
{
    const QString scheme = url.scheme();
    // An address without a scheme, such as "example.com", has an empty scheme and is refused.
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !url.host().isEmpty();
}

bool UrlLauncher::open(const QString &address) const
{
    const QUrl url(address);
    if (!isWebAddress(url))
        return false;
    if (m_opener(url))
        return true;
    Log::line(QStringLiteral("UrlLauncher: no browser opened ") + redactUrl(url));
    return false;
}

} // namespace kivo

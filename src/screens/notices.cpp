/*
 * Two helpers for screens: a short notice shown through a snack-bar queue, and a web address
 * handed to the desktop's browser.
 */
#include "screens/notices.h"

#include "core/failures.h"
#include "widgets/snack_bar.h"

#include <QDesktopServices>
#include <QUrl>

namespace kivo {

void showNotice(SnackBarQueue *queue, const QString &text, bool isError, NoticeStyle style)
{
    if (!queue)
        return;
    // Clearing first makes a new notice replace the one showing instead of waiting behind it. Only
    // the home style gets an icon; the plain style passes an empty icon name.
    queue->clear();
    QString icon;
    if (style == NoticeStyle::home)
        icon = isError ? QStringLiteral("error_outline") : QStringLiteral("check_circle_outline");
    queue->show(text, isError ? SnackKind::error : SnackKind::primary, 3000, icon);
}

bool launchUrl(const QString &text)
{
    if (text.isEmpty())
        return false;
    // StrictMode makes a malformed text read as invalid. This is the only case that throws; empty
    // text and other schemes return false.
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid())
        throw AppException(QStringLiteral("Invalid URL"));
    // Addresses come from the backend: never hand a file, a script or another scheme to the desktop.
    const QString scheme = url.scheme().toLower();
    if ((scheme != QLatin1String("http") && scheme != QLatin1String("https")) || url.host().isEmpty())
        return false;
    return QDesktopServices::openUrl(url);
}

} // namespace kivo

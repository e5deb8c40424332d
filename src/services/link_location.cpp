/*
 * Derives a display name from a proxy link. The vless, hysteria2 or hy2 scheme is swapped for
 * https so that QUrl can parse it. The percent-decoded fragment is preferred, and the host is the
 * fallback.
 */
#include "services/link_location.h"

#include "engine/connection_link.h"

#include <QRegularExpression>
#include <QUrl>

namespace kivo {

QString linkLocation(const QString &link)
{
    QString text = replaceFirst(link, QStringLiteral("vless://"), QStringLiteral("https://"));
    text = replaceFirst(text, QStringLiteral("hysteria2://"), QStringLiteral("https://"));
    text = replaceFirst(text, QStringLiteral("hy2://"), QStringLiteral("https://"));
    const QUrl url(text);
    if (!url.isValid())
        return QStringLiteral("VPN Server");
    // The fragment is cut from the raw text and decoded here. For example, "...#Frankfurt%20DE"
    // gives "Frankfurt DE", while an empty fragment ("...#") falls through to the host.
    const qsizetype hash = text.indexOf(QLatin1Char('#'));
    if (hash >= 0) {
        const QString raw = text.mid(hash + 1);
        // A lone "%" is no escape; decoding it would guess.
        static const QRegularExpression badEscape(QStringLiteral("%(?![0-9A-Fa-f]{2})"));
        if (raw.contains(badEscape))
            return QStringLiteral("VPN Server");
        const QString decoded = QUrl::fromPercentEncoding(raw.toUtf8());
        if (!decoded.isEmpty())
            return decoded;
    }
    return url.host();
}

} // namespace kivo

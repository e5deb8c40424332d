#include "services/engine_output_filter.h"

#include "core/log.h"
#include "engine/connection_link.h"
#include "engine/engine_configs.h"

#include <QRegularExpression>
#include <QUrl>

namespace kivo {

namespace {

// The engine's own files, as its errors name them ("config.json", "geoip.dat", a Go
// source "main.go:123" in a panic); no top-level domain ends so.
const QSet<QString> kFileSuffixes{QStringLiteral("json"), QStringLiteral("dat"), QStringLiteral("dll"),
                                  QStringLiteral("exe"),  QStringLiteral("go"),  QStringLiteral("pem"),
                                  QStringLiteral("crt"),  QStringLiteral("txt"), QStringLiteral("log"),
                                  QStringLiteral("yaml"), QStringLiteral("yml"), QStringLiteral("db")};
// The roots of the engines' package names ("v2ray.com/core/proxy/http: ...").
const QSet<QString> kPackageRoots{QStringLiteral("v2ray.com"), QStringLiteral("github.com"), QStringLiteral("golang.org"),
                                  QStringLiteral("google.golang.org"), QStringLiteral("gvisor.dev")};

const QRegularExpression &destinations()
{
    // A URL (also without its scheme, as "//host:port" for a CONNECT); else a host name,
    // an IPv4 or IPv6 address (bare or in brackets), each with an optional port; else a
    // single name with a port ("localhost:8080"). Never the middle of a longer word, a
    // dotted name or a path ("proxy/http", "/etc/ssl/ca.pem").
    static const QString hex = QStringLiteral("[0-9A-Fa-f]{1,4}");
    static const QString ipv6 = QStringLiteral("(?:%1:){7}%1|%1(?::%1)*::(?:%1(?::%1)*)?|::%1(?::%1)*").arg(hex);
    static const QString ipv4 = QStringLiteral("\\d{1,3}(?:\\.\\d{1,3}){3}");
    static const QString domain = QStringLiteral("(?:[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?\\.)+[A-Za-z][A-Za-z0-9-]*[A-Za-z0-9]");
    static const QString end = QStringLiteral("(?![\\w-]|\\.[A-Za-z0-9])");
    static const QRegularExpression re(
        QStringLiteral("[A-Za-z][A-Za-z0-9+.-]*://[^\\s\\[\\]<>\"']*"
                       "|(?<![\\w/:])//[^\\s\\[\\]<>\"']+"
                       "|(?<![\\w.\\-/])(?:(?:\\[[0-9A-Fa-f:.%]*:[0-9A-Fa-f:.%]*\\]|%1|%2|%3)(?::\\d{1,5})?|[A-Za-z][A-Za-z0-9-]*:\\d{1,5})%4")
            .arg(ipv6, ipv4, domain, end));
    return re;
}

// The host of an address token, lower case, without brackets or port.
QString hostOf(const QString &token)
{
    if (token.contains(QLatin1String("//")))
        return QUrl(token.startsWith(QLatin1String("//")) ? QStringLiteral("x:") + token : token).host().toLower();
    if (token.startsWith(QLatin1Char('[')))
        return token.mid(1, token.indexOf(QLatin1Char(']')) - 1).toLower();
    if (token.count(QLatin1Char(':')) >= 2)
        return token.toLower(); // a bare IPv6 address
    return token.section(QLatin1Char(':'), 0, 0).toLower();
}

} // namespace

EngineOutputFilter::EngineOutputFilter(const QStringList &ownHosts)
{
    for (const QString &h : ownHosts) {
        if (!h.isEmpty())
            m_own.insert(hostOf(h));
    }
    // The engine's own listeners, which its start-up errors name.
    for (int port : {kSocksPort, kHttpPort, kApiPort})
        m_own.insert(QStringLiteral("127.0.0.1:%1").arg(port));
}

EngineOutputFilter EngineOutputFilter::forLink(const QString &link, const QStringList &more)
{
    QStringList own = more;
    try {
        const ConnectionLink parsed = parseConnectionLink(link);
        own << parsed.host << parsed.param(QStringLiteral("sni")) << parsed.param(QStringLiteral("host"));
    } catch (const std::exception &) {
        // A link that cannot be read starts no engine.
    }
    return EngineOutputFilter(own);
}

// The engines' access log lines name every destination the user's traffic reaches:
// xray's "DATE TIME [from ]SOURCE accepted|rejected DESTINATION ...", sing-box's
// "inbound/outbound connection from|to ...".
QString EngineOutputFilter::withoutAccessLines(const QString &piece)
{
    static const QRegularExpression access(
        QStringLiteral("^\\s*\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2}(\\.\\d+)? (from )?\\S+ (accepted|rejected) "
                       "|\\b(inbound|outbound)( packet)? connection (from|to) "));
    QStringList kept;
    bool dropped = false;
    for (const QString &line : piece.split(QLatin1Char('\n'))) {
        if (access.match(line).hasMatch())
            dropped = true;
        else
            kept << line;
    }
    return dropped ? kept.join(QLatin1Char('\n')).trimmed() : piece.trimmed();
}

bool EngineOutputFilter::isOwn(const QString &token, const QString &after) const
{
    const QString host = hostOf(token);
    if (m_own.contains(host) || m_own.contains(token.toLower()))
        return true;
    if (token.contains(QLatin1String("//")))
        return false;
    const QString last = host.section(QLatin1Char('.'), -1);
    return kFileSuffixes.contains(last) || (kPackageRoots.contains(host) && after.startsWith(QLatin1Char('/')));
}

QString EngineOutputFilter::hideDestinations(const QString &line) const
{
    QString out;
    qsizetype from = 0;
    QRegularExpressionMatchIterator it = destinations().globalMatch(line);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        out += QStringView(line).mid(from, m.capturedStart() - from);
        const QString token = m.captured();
        out += isOwn(token, line.mid(m.capturedEnd(), 1)) ? token : QLatin1String(kHidden);
        from = m.capturedEnd();
    }
    out += QStringView(line).mid(from);
    return out;
}

QString EngineOutputFilter::filtered(const QString &piece) const
{
    QStringList lines = withoutAccessLines(piece).split(QLatin1Char('\n'));
    for (QString &line : lines)
        line = hideDestinations(line);
    return lines.join(QLatin1Char('\n'));
}

void EngineOutputFilter::log(const QString &prefix, const QString &piece) const
{
    const QString text = filtered(piece);
    if (!text.isEmpty() || piece.trimmed().isEmpty())
        Log::line(prefix + text);
}

} // namespace kivo

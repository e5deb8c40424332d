/*
 * Turns a connection link into the JSON configuration for one of two proxy engines: VLESS links
 * become an xray configuration, and Hysteria2 links become a sing-box configuration. Each
 * generator parses the link with parseConnectionLink and reads its query parameters through
 * ConnectionLink::param. It then builds one proxy outbound, a direct outbound and loopback
 * inbounds. Routing sends the built-in direct domains, the caller's bypass domains and private
 * addresses straight out. isSingBoxLink picks the engine, and linkCredential applies the same
 * scheme rewrite as the generators so that it reads the same user-info part.
 */
#include "engine/engine_configs.h"

#include "core/failures.h"
#include "engine/connection_link.h"
#include "engine/direct_domains.h"

#include <exception>
#include <optional>

namespace kivo {
namespace {

enum class Transport { Plain, WebSocket, Grpc, Unsupported };

// The transports the configuration writes settings for (tcp needs none). An engine
// started for any other one (h2, httpupgrade, xhttp, kcp ...) without its settings comes
// up and never reaches the server.
Transport transportOf(const QString &network)
{
    // Lower-cased before comparing, so "WS" counts as WebSocket and "Raw" as Plain.
    const QString n = network.toLower();
    if (n == QLatin1String("tcp") || n == QLatin1String("raw"))
        return Transport::Plain;
    if (n == QLatin1String("ws"))
        return Transport::WebSocket;
    if (n == QLatin1String("grpc"))
        return Transport::Grpc;
    return Transport::Unsupported;
}

// Builds a new object on each call, because two inbounds each embed their own copy.
JsonValue sniffing()
{
    return JsonValue::object({{"enabled", true}, {"destOverride", JsonValue::array({"http", "tls", "quic"})}});
}

// Assembles the stream settings from the security and transport parameters, then the VLESS server,
// then the full configuration: three loopback inbounds, the proxy and direct outbounds, and the
// routing rules.
JsonValue xrayConfig(const ConnectionLink &link, const QStringList &bypassDomains, const EngineConfigSettings &settings)
{
    const QString security = link.param(QStringLiteral("security"), QStringLiteral("none"));
    // The network is written into the configuration as the link spells it; only the Transport
    // choice uses the lower-cased form.
    const QString network = link.param(QStringLiteral("type"), QStringLiteral("tcp"));
    const Transport transport = transportOf(network);
    JsonValue stream = JsonValue::object({
        {"network", network},
        {"security", security},
    });
    if (security == QLatin1String("tls")) {
        // Without the name the engine would send the address as SNI, and the server's
        // certificate would not match.
        JsonValue tls = JsonValue::object();
        // Takes "sni" if present, else "peer". When both are missing or empty, no serverName key
        // is written at all.
        const QString serverName = link.param(QStringLiteral("sni"), QStringLiteral("peer"), QString());
        if (!serverName.isEmpty())
            tls.insert(QStringLiteral("serverName"), serverName);
        const QString fingerprint = link.param(QStringLiteral("fp"));
        if (!fingerprint.isEmpty())
            tls.insert(QStringLiteral("fingerprint"), fingerprint);
        stream.insert(QStringLiteral("tlsSettings"), tls);
    } else if (security == QLatin1String("reality")) {
        // Each field falls back to a default. The fingerprint defaults to "chrome". The server
        // name comes from sni, then peer, then the build setting. The short id comes from sid,
        // then shortId, then a fixed id.
        stream.insert(QStringLiteral("realitySettings"), JsonValue::object({
            {"allowInsecure", false},
            {"fingerprint", link.param(QStringLiteral("fp"), QStringLiteral("chrome"))},
            {"serverName", link.param(QStringLiteral("sni"), QStringLiteral("peer"), settings.realityServerName)},
            {"publicKey", link.param(QStringLiteral("pbk"))},
            {"shortId", link.param(QStringLiteral("sid"), QStringLiteral("shortId"), QStringLiteral("7d3a9e05b1f46c82"))},
        }));
    }

    if (transport == Transport::WebSocket) {
        // The path defaults to "/". The Host header is added only when the link has a non-empty
        // "host" parameter.
        JsonValue ws = JsonValue::object({{"path", link.param(QStringLiteral("path"), QStringLiteral("/"))}});
        const QString host = link.param(QStringLiteral("host"));
        if (!host.isEmpty())
            ws.insert(QStringLiteral("headers"), JsonValue::object({{"Host", host}}));
        stream.insert(QStringLiteral("wsSettings"), ws);
    } else if (transport == Transport::Grpc) {
        stream.insert(QStringLiteral("grpcSettings"),
                      JsonValue::object({{"serviceName", link.param(QStringLiteral("serviceName"))}}));
    }

    // Copies the built-in list, which already carries the "domain:" prefix, and prefixes each
    // bypass domain the same way. For example, "example.org" becomes "domain:example.org".
    QStringList direct = builtInDirectDomains();
    for (const QString &d : bypassDomains)
        direct << QStringLiteral("domain:") + d;

    // The user id is the user-info exactly as written in the link, with percent escapes left in
    // place.
    const JsonValue user = JsonValue::object({
        {"id", link.userInfo},
        {"encryption", "none"},
        {"flow", link.param(QStringLiteral("flow"))},
    });
    // A link without a port gets 443.
    const JsonValue server = JsonValue::object({
        {"address", link.host},
        {"port", link.portOr(443)},
        {"users", JsonValue::array({user})},
    });

    // Every inbound listens on loopback only: the engine's proxies carry no authentication.
    return JsonValue::object({
        {"log", JsonValue::object({{"loglevel", "warning"}})},
        {"stats", JsonValue::object()},
        {"api", JsonValue::object({{"tag", "api"}, {"services", JsonValue::array({"stats"})}})},
        {"inbounds", JsonValue::array({
            JsonValue::object({{"tag", "socks-in"}, {"listen", "127.0.0.1"}, {"port", kSocksPort}, {"protocol", "socks"},
                               {"settings", JsonValue::object({{"udp", true}})}, {"sniffing", sniffing()}}),
            JsonValue::object({{"tag", "http-in"}, {"listen", "127.0.0.1"}, {"port", kHttpPort}, {"protocol", "http"},
                               {"sniffing", sniffing()}}),
            JsonValue::object({{"tag", "api-in"}, {"listen", "127.0.0.1"}, {"protocol", "dokodemo-door"},
                               {"settings", JsonValue::object({{"address", "127.0.0.1"}})}, {"port", kApiPort}}),
        })},
        {"outbounds", JsonValue::array({
            JsonValue::object({{"tag", "proxy"}, {"protocol", "vless"},
                               {"settings", JsonValue::object({{"vnext", JsonValue::array({server})}})},
                               {"streamSettings", stream}}),
            JsonValue::object({{"tag", "direct"}, {"protocol", "freedom"}, {"settings", JsonValue::object()}}),
        })},
        {"routing", JsonValue::object({
            {"domainStrategy", "IPIfNonMatch"},
            {"rules", JsonValue::array({
                JsonValue::object({{"type", "field"}, {"domain", JsonValue::stringArray(direct)}, {"outboundTag", "direct"}}),
                JsonValue::object({{"type", "field"}, {"ip", JsonValue::array({"geoip:private"})}, {"outboundTag", "direct"}}),
            })},
        })},
    });
}

} // namespace

// Rewrites the scheme just as the matching generator does, then returns the parsed user-info. Any
// std::exception from parsing gives an empty string.
QString linkCredential(const QString &link)
{
    try {
        return parseConnectionLink(isSingBoxLink(link)
                                       ? replaceFirst(link, QStringLiteral("hy2://"), QStringLiteral("hysteria2://"))
                                       : replaceFirst(link, QStringLiteral("vless://"), QStringLiteral("https://")))
            .userInfo;
    } catch (const std::exception &) {
        return QString();
    }
}

bool isSingBoxLink(const QString &link)
{
    return link.startsWith(QLatin1String("hysteria2://")) || link.startsWith(QLatin1String("hy2://"));
}

JsonValue generateXrayConfig(const QString &link, const QStringList &bypassDomains, const EngineConfigSettings &settings)
{
    // Held in an optional because the parse happens inside the try block, while its result is used
    // after that block.
    std::optional<ConnectionLink> parsed;
    try {
        parsed = parseConnectionLink(replaceFirst(link, QStringLiteral("vless://"), QStringLiteral("https://")));
    } catch (const std::exception &) {
        return JsonValue::object();
    }
    const QString network = parsed->param(QStringLiteral("type"), QStringLiteral("tcp"));
    // This check sits outside any try, so its AppException reaches the caller and is not turned
    // into an empty object.
    if (transportOf(network) == Transport::Unsupported)
        throw AppException(QStringLiteral("The connection link's transport \"%1\" is not supported").arg(network));
    try {
        // Any std::exception thrown while building the configuration also yields an empty object.
        return xrayConfig(*parsed, bypassDomains, settings);
    } catch (const std::exception &) {
        return JsonValue::object();
    }
}

JsonValue generateSingBoxConfig(const QString &linkText, const QStringList &bypassDomains)
{
    // No try here: the parser's exception goes straight to the caller, unlike in the xray
    // generator.
    const ConnectionLink link =
        parseConnectionLink(replaceFirst(linkText, QStringLiteral("hy2://"), QStringLiteral("hysteria2://")));

    // Insecure mode is on only when either parameter is exactly "1". For example, insecure=1 gives
    // true, while insecure=true or a missing parameter gives false.
    const QString insecure = link.param(QStringLiteral("insecure"));
    const QString allowInsecure = link.param(QStringLiteral("allowInsecure"));
    JsonValue tls = JsonValue::object({
        {"enabled", true},
        {"server_name", link.param(QStringLiteral("sni"), QStringLiteral("peer"), link.host)},
        {"insecure", insecure == QLatin1String("1") || allowInsecure == QLatin1String("1")},
    });

    JsonValue proxy = JsonValue::object({
        {"type", "hysteria2"},
        {"tag", "proxy"},
        {"server", link.host},
        {"server_port", link.portOr(443)},
        {"password", link.userInfo},
        {"tls", tls},
    });
    const QString obfs = link.param(QStringLiteral("obfs"));
    // Both spellings of the password key are accepted. An obfs block is written only when the type
    // and the password are both non-empty.
    const QString obfsPassword = link.param(QStringLiteral("obfs-password"), QStringLiteral("obfs_password"), QString());
    if (!obfs.isEmpty() && !obfsPassword.isEmpty())
        proxy.insert(QStringLiteral("obfs"), JsonValue::object({{"type", obfs}, {"password", obfsPassword}}));

    // sing-box takes bare suffixes, so the first "domain:" is stripped from each built-in entry.
    // The bypass domains are appended as given.
    QStringList direct;
    for (const QString &d : builtInDirectDomains())
        direct << replaceFirst(d, QStringLiteral("domain:"), QString());
    direct << bypassDomains;

    // A single mixed inbound serves both SOCKS and HTTP on kHttpPort. Anything not matched by the
    // two direct rules goes to the proxy via "final".
    return JsonValue::object({
        {"log", JsonValue::object({{"level", "warn"}})},
        {"inbounds", JsonValue::array({JsonValue::object(
            {{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", kHttpPort}})})},
        {"outbounds", JsonValue::array({proxy, JsonValue::object({{"type", "direct"}, {"tag", "direct"}})})},
        {"route", JsonValue::object({
            {"rules", JsonValue::array({
                JsonValue::object({{"domain_suffix", JsonValue::stringArray(direct)}, {"outbound", "direct"}}),
                JsonValue::object({{"ip_is_private", true}, {"outbound", "direct"}}),
            })},
            {"final", "proxy"},
        })},
    });
}

} // namespace kivo

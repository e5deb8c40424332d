/*
 * Checks the xray and sing-box configuration generators byte for byte against expected JSON text,
 * so key order counts as much as values, and also checks the built-in direct-domain list and the
 * engine choice. The xray generator answers an unreadable link with "{}" and throws only for a
 * transport it cannot write, while the sing-box generator throws an AppException. Data-driven
 * tests build expected outbounds with small lambdas whose defaults cover the fields a row leaves
 * unchanged. quotedList writes expected domain arrays, and xrayProxy and singBoxProxy pick out the
 * proxy outbound.
 */
#include "core/failures.h"
#include "engine/direct_domains.h"
#include "engine/engine_configs.h"

#include <QSet>
#include <QTest>

using namespace kivo;

namespace {

// Writes items as a JSON array without escaping, so it fits only items with no quotes or
// backslashes; {"a","b"} gives ["a","b"] and an empty list gives [].
QByteArray quotedList(const QStringList &items)
{
    QByteArray out = "[";
    for (qsizetype i = 0; i < items.size(); ++i) {
        if (i > 0)
            out += ',';
        out += '"' + items[i].toUtf8() + '"';
    }
    return out + ']';
}

// Uses an empty bypass list; outbounds[0] is the proxy outbound.
QByteArray xrayProxy(const QString &link)
{
    return generateXrayConfig(link, {}).value(QStringLiteral("outbounds")).at(0).toJson();
}

// Same extraction for sing-box, also with no bypass entries.
QByteArray singBoxProxy(const QString &link)
{
    return generateSingBoxConfig(link, {}).value(QStringLiteral("outbounds")).at(0).toJson();
}

const QString kUuid = QStringLiteral("0f3c1a2e-5b6d-4e7f-8a9b-0c1d2e3f4a5b");

} // namespace

class EngineConfigsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void builtInListShape();
    // The whole text, key order included, for a REALITY link with one bypass domain.
    void xrayWholeText();
    void xrayProxyOutbound_data();
    void xrayProxyOutbound();
    void xrayUnreadableLinkGivesEmptyObject_data();
    void xrayUnreadableLinkGivesEmptyObject();
    void xrayUnsupportedTransportIsRefused_data();
    void xrayUnsupportedTransportIsRefused();
    void xrayDirectDomainList_data();
    void xrayDirectDomainList();
    void singBoxWholeText();
    void singBoxProxyOutbound_data();
    void singBoxProxyOutbound();
    void singBoxSchemesGiveTheSameObject();
    void singBoxEmptyBypassKeepsTheBuiltInList();
    void singBoxUnreadableLinkThrows_data();
    void singBoxUnreadableLinkThrows();
    void engineChoice_data();
    void engineChoice();
};

void EngineConfigsTest::builtInListShape()
{
    const QStringList &d = builtInDirectDomains();
    QCOMPARE(d.size(), 62);
    QCOMPARE(QSet<QString>(d.begin(), d.end()).size(), 62);
    for (const QString &e : d) {
        QVERIFY2(e.startsWith(QLatin1String("domain:")), qPrintable(e));
        // "domain:" is 7 characters long.
        const QString host = e.mid(7);
        QVERIFY2(host.contains(u'.') && host == host.toLower() && !host.contains(u' '), qPrintable(e));
    }
    QCOMPARE(d[61], QStringLiteral("domain:www.") + d[60].mid(7));
}

// The whole text, key order included, for a REALITY link with one bypass domain.
void EngineConfigsTest::xrayWholeText()
{
    // The "#Name" fragment does not appear anywhere in the output.
    const QString link = QStringLiteral("vless://%1@203.0.113.5:8443?security=reality&type=tcp&fp=firefox"
                                        "&sni=cdn.example.com&pbk=PUBKEY&sid=ab12&flow=xtls-rprx-vision#Name")
                             .arg(kUuid);
    // The bypass domain is appended after the built-in list with the same "domain:" prefix. In
    // api-in, "port" comes after "settings", and that order is part of the check.
    const QByteArray expected =
        R"({"log":{"loglevel":"warning"},"stats":{},"api":{"tag":"api","services":["stats"]},)"
        R"("inbounds":[{"tag":"socks-in","listen":"127.0.0.1","port":10808,"protocol":"socks","settings":{"udp":true},)"
        R"("sniffing":{"enabled":true,"destOverride":["http","tls","quic"]}},)"
        R"({"tag":"http-in","listen":"127.0.0.1","port":10809,"protocol":"http",)"
        R"("sniffing":{"enabled":true,"destOverride":["http","tls","quic"]}},)"
        R"({"tag":"api-in","listen":"127.0.0.1","protocol":"dokodemo-door","settings":{"address":"127.0.0.1"},"port":15490}],)"
        R"("outbounds":[{"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"203.0.113.5","port":8443,)"
        R"("users":[{"id":"0f3c1a2e-5b6d-4e7f-8a9b-0c1d2e3f4a5b","encryption":"none","flow":"xtls-rprx-vision"}]}]},)"
        R"("streamSettings":{"network":"tcp","security":"reality","realitySettings":{"allowInsecure":false,)"
        R"("fingerprint":"firefox","serverName":"cdn.example.com","publicKey":"PUBKEY","shortId":"ab12"}}},)"
        R"({"tag":"direct","protocol":"freedom","settings":{}}],)"
        R"("routing":{"domainStrategy":"IPIfNonMatch","rules":[{"type":"field","domain":)"
        + quotedList(builtInDirectDomains() + QStringList{QStringLiteral("domain:example.org")})
        + R"(,"outboundTag":"direct"},{"type":"field","ip":["geoip:private"],"outboundTag":"direct"}]}})";
    // The comparison is on serialized bytes, so any change in key order fails it.
    QCOMPARE(generateXrayConfig(link, {QStringLiteral("example.org")}).toJson(), expected);
}

void EngineConfigsTest::xrayProxyOutbound_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<QByteArray>("expected");
    // Defaults: host.example, port 443 (also used when the link has no port), an empty flow and
    // kUuid as the user id, so most rows only give the stream settings.
    const auto row = [](const char *name, const QString &link, const QByteArray &stream,
                        const QByteArray &address = "host.example", int port = 443, const QByteArray &flow = "",
                        const QByteArray &id = kUuid.toUtf8()) {
        QTest::newRow(name) << link
                            << QByteArray(R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":")" + address
                                          + R"(","port":)" + QByteArray::number(port) + R"(,"users":[{"id":")" + id
                                          + R"(","encryption":"none","flow":")" + flow + R"("}]}]},"streamSettings":)"
                                          + stream + "}");
    };
    const QString base = QStringLiteral("vless://") + kUuid + QStringLiteral("@host.example");
    // With no query: tcp with security "none" and no further settings.
    const QByteArray plain = R"({"network":"tcp","security":"none"})";
    // realitySettings keys in their fixed order; allowInsecure is false in every row.
    const auto reality = [](const QByteArray &fp, const QByteArray &name, const QByteArray &pbk, const QByteArray &sid) {
        return R"({"network":"tcp","security":"reality","realitySettings":{"allowInsecure":false,"fingerprint":")" + fp
               + R"(","serverName":")" + name + R"(","publicKey":")" + pbk + R"(","shortId":")" + sid + R"("}})";
    };

    row("no port, no query", base, plain);
    // The port is read, and the fragment is dropped.
    row("port, fragment", base + QStringLiteral(":2053#My%20server"), plain, "host.example", 2053);
    // A "/" path before the query is accepted. TLS without sni or peer writes empty tlsSettings,
    // and ws without a path gets "/".
    row("path before query", base + QStringLiteral(":443/?type=ws&security=tls"),
        R"({"network":"ws","security":"tls","tlsSettings":{},"wsSettings":{"path":"/"}})");
    // Bare reality fills in fingerprint "chrome", a default server name and a default shortId, and
    // leaves publicKey empty.
    row("reality defaults", base + QStringLiteral("?security=reality"),
        reality("chrome", "www.microsoft.com", "", "7d3a9e05b1f46c82"));
    // Upper-case REALITY is not treated as reality: the value is kept as written and no
    // realitySettings are added, so matching is case-sensitive.
    row("REALITY upper case", base + QStringLiteral("?security=REALITY&sni=x.example"), R"({"network":"tcp","security":"REALITY"})");
    // gRPC without serviceName writes an empty one.
    row("tls and a transport", base + QStringLiteral("?security=tls&type=grpc&sni=x.example"),
        R"({"network":"grpc","security":"tls","tlsSettings":{"serverName":"x.example"},"grpcSettings":{"serviceName":""}})");
    // The settings TLS, WebSocket and gRPC links need to reach their server.
    row("tls: sni and fingerprint", base + QStringLiteral("?security=tls&type=tcp&sni=s.example&fp=firefox&peer=p.example"),
        R"({"network":"tcp","security":"tls","tlsSettings":{"serverName":"s.example","fingerprint":"firefox"}})");
    // peer becomes the server name when sni is missing.
    row("tls: peer without sni", base + QStringLiteral("?security=tls&peer=p.example"),
        R"({"network":"tcp","security":"tls","tlsSettings":{"serverName":"p.example"}})");
    // An empty fp writes no fingerprint key under TLS.
    row("tls: neither sni nor peer, empty fp", base + QStringLiteral("?security=tls&fp="),
        R"({"network":"tcp","security":"tls","tlsSettings":{}})");
    // The path is percent-decoded, and host becomes a Host header.
    row("tls over ws: path, host and sni as a panel gives them",
        base + QStringLiteral("?security=tls&type=ws&path=%2Fvlws%3Fed%3D2048&host=cdn.example&sni=vless-ws.example#WS"),
        R"({"network":"ws","security":"tls","tlsSettings":{"serverName":"vless-ws.example"},)"
        R"("wsSettings":{"path":"/vlws?ed=2048","headers":{"Host":"cdn.example"}}})");
    // An empty host writes no headers object.
    row("ws: no path, empty host", base + QStringLiteral("?type=ws&host="), R"({"network":"ws","security":"none","wsSettings":{"path":"/"}})");
    row("grpc over reality: service name",
        base + QStringLiteral("?security=reality&type=grpc&serviceName=vl%20grpc&pbk=K&sid=01&sni=r.example"),
        R"({"network":"grpc","security":"reality","realitySettings":{"allowInsecure":false,"fingerprint":"chrome",)"
        R"("serverName":"r.example","publicKey":"K","shortId":"01"},"grpcSettings":{"serviceName":"vl grpc"}})");
    // raw is passed through as the network, with no transport settings.
    row("raw is plain tcp", base + QStringLiteral("?type=raw"), R"({"network":"raw","security":"none"})");
    row("peer without sni", base + QStringLiteral("?security=reality&peer=peer.example"),
        reality("chrome", "peer.example", "", "7d3a9e05b1f46c82"));
    row("sni wins over peer", base + QStringLiteral("?security=reality&peer=peer.example&sni=sni.example"),
        reality("chrome", "sni.example", "", "7d3a9e05b1f46c82"));
    row("shortId without sid", base + QStringLiteral("?security=reality&shortId=0011"), reality("chrome", "www.microsoft.com", "", "0011"));
    row("sid wins over shortId", base + QStringLiteral("?security=reality&shortId=0011&sid=ffee"), reality("chrome", "www.microsoft.com", "", "ffee"));
    row("empty sid is kept", base + QStringLiteral("?security=reality&sid="), reality("chrome", "www.microsoft.com", "", ""));
    // Bare keys read as empty values; under reality, unlike TLS, the empty fingerprint is still
    // written.
    row("key without = is empty", base + QStringLiteral("?security=reality&fp&pbk"), reality("", "www.microsoft.com", "", "7d3a9e05b1f46c82"));
    // An empty security value is kept as "" with no settings object.
    row("empty security", base + QStringLiteral("?security="), R"({"network":"tcp","security":""})");
    // The last type wins, so h2 is replaced and not refused, and the empty pairs from "&&" are
    // skipped.
    row("repeated key keeps the last", base + QStringLiteral("?type=h2&type=ws&&"),
        R"({"network":"ws","security":"none","wsSettings":{"path":"/"}})");
    // Query values decode "%2B" to '+', '+' to a blank and UTF-8 escapes to text.
    row("escapes and plus decoded", base + QStringLiteral("?security=reality&pbk=a%2Bb+c%3D&sni=%D1%80%D1%84.example"),
        reality("chrome", "рф.example", "a+b c=", "7d3a9e05b1f46c82"));
    // The user id is not percent-decoded.
    row("user id keeps its escapes", QStringLiteral("vless://id%40one%2Btwo@host.example"), plain, "host.example", 443, "", "id%40one%2Btwo");
    row("flow", base + QStringLiteral("?flow=xtls-rprx-vision"), plain, "host.example", 443, "xtls-rprx-vision");
    // The brackets are removed from the IPv6 address.
    row("IPv6 host", QStringLiteral("vless://") + kUuid + QStringLiteral("@[2001:db8::7]:8443"), plain, "2001:db8::7", 8443);
    row("IPv6 host, IPv4 tail, no port", QStringLiteral("vless://") + kUuid + QStringLiteral("@[::ffff:192.0.2.1]"), plain, "::ffff:192.0.2.1");
    row("only the first vless:// is replaced", base + QStringLiteral("?security=vless://x"), R"({"network":"tcp","security":"vless://x"})");
    // Decoded quote, backslash and newline are escaped again in the JSON output.
    row("text that needs JSON escapes", base + QStringLiteral("?security=a%22b%5Cc%0A"), R"({"network":"tcp","security":"a\"b\\c\n"})");
}

void EngineConfigsTest::xrayProxyOutbound()
{
    QFETCH(QString, link);
    QFETCH(QByteArray, expected);
    QCOMPARE(xrayProxy(link), expected);
}

void EngineConfigsTest::xrayUnreadableLinkGivesEmptyObject_data()
{
    QTest::addColumn<QString>("link");
    const QString id = QStringLiteral("vless://") + kUuid;
    // Covers ports with letters or above 65535, bad, truncated or non-UTF-8 escapes, malformed or
    // unbracketed IPv6, a blank in the host, an empty host, an untrimmed leading blank, empty text
    // and text that is not a link.
    QTest::newRow("letters in port") << id + QStringLiteral("@host.example:44x3");
    QTest::newRow("port too large") << id + QStringLiteral("@host.example:70000");
    QTest::newRow("bad escape in query") << id + QStringLiteral("@host.example?pbk=%zz");
    QTest::newRow("truncated escape in query") << id + QStringLiteral("@host.example?pbk=ab%4");
    QTest::newRow("invalid UTF-8 in query") << id + QStringLiteral("@host.example?sni=%ff");
    QTest::newRow("invalid IPv6") << id + QStringLiteral("@[2001:db8::zz]:443");
    QTest::newRow("IPv6 without brackets") << id + QStringLiteral("@2001:db8::1:443");
    QTest::newRow("space in host") << id + QStringLiteral("@host example");
    QTest::newRow("no host") << id + QStringLiteral("@:443");
    QTest::newRow("leading blank") << QStringLiteral(" ") + id + QStringLiteral("@host.example");
    QTest::newRow("empty") << QString();
    QTest::newRow("not a link") << QStringLiteral("hello world");
}

void EngineConfigsTest::xrayUnreadableLinkGivesEmptyObject()
{
    QFETCH(QString, link);
    // A non-empty bypass list still gives "{}" for an unreadable link.
    const JsonValue config = generateXrayConfig(link, {QStringLiteral("a.example")});
    QVERIFY(config.isObject());
    QCOMPARE(config.toJson(), QByteArray("{}"));
}

// An engine started for a transport whose settings the configuration cannot write comes
// up and never reaches its server: such a link is refused, saying which transport it is.
void EngineConfigsTest::xrayUnsupportedTransportIsRefused_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<QString>("transport");
    QTest::newRow("h2") << "security=tls&type=h2&path=%2Fh2&sni=x.example" << "h2";
    QTest::newRow("httpupgrade") << "type=httpupgrade&path=%2Fu" << "httpupgrade";
    QTest::newRow("xhttp over reality") << "security=reality&type=xhttp&pbk=K" << "xhttp";
    QTest::newRow("kcp") << "type=kcp" << "kcp";
    // An empty type is refused too, quoted as "".
    QTest::newRow("empty") << "type=" << "";
    // The refused value is quoted exactly as written.
    QTest::newRow("not a transport") << "type=vless://x" << "vless://x";
}

void EngineConfigsTest::xrayUnsupportedTransportIsRefused()
{
    QFETCH(QString, query);
    QFETCH(QString, transport);
    const QString link = QStringLiteral("vless://") + kUuid + QStringLiteral("@host.example:443?") + query;
    try {
        generateXrayConfig(link, {});
        // Reached only if no exception was thrown.
        QFAIL("the link was taken");
    } catch (const AppException &e) {
        // text() is compared whole, including its leading "Exception: ".
        QCOMPARE(e.text(), QStringLiteral("Exception: The connection link's transport \"%1\" is not supported").arg(transport));
    }
}

void EngineConfigsTest::xrayDirectDomainList_data()
{
    QTest::addColumn<QStringList>("bypass");
    QTest::addColumn<QStringList>("appended");
    QTest::newRow("empty") << QStringList{} << QStringList{};
    // Entries are appended as given: duplicates, a leading blank, upper case and an empty string
    // are all kept, each with "domain:" put in front.
    QTest::newRow("twice the same, kept as written")
        << QStringList{QStringLiteral("a.example"), QStringLiteral("a.example"), QStringLiteral(" B.example"), QString()}
        << QStringList{QStringLiteral("domain:a.example"), QStringLiteral("domain:a.example"), QStringLiteral("domain: B.example"),
                       QStringLiteral("domain:")};
}

void EngineConfigsTest::xrayDirectDomainList()
{
    QFETCH(QStringList, bypass);
    QFETCH(QStringList, appended);
    // Rule 0 is the domain rule, followed by the private-IP rule.
    const JsonValue rule = generateXrayConfig(QStringLiteral("vless://id@h.example"), bypass)
                               .value(QStringLiteral("routing")).value(QStringLiteral("rules")).at(0);
    QCOMPARE(rule.value(QStringLiteral("domain")).toJson(), quotedList(builtInDirectDomains() + appended));
}

void EngineConfigsTest::singBoxWholeText()
{
    // The password keeps its escape, while the obfs password turns '+' into a blank. domain_suffix
    // holds the built-in hosts without "domain:", then the bypass entries, the empty one included.
    const QByteArray expected =
        R"({"log":{"level":"warn"},"inbounds":[{"type":"mixed","tag":"mixed-in","listen":"127.0.0.1","listen_port":10809}],)"
        R"("outbounds":[{"type":"hysteria2","tag":"proxy","server":"198.51.100.9","server_port":8443,"password":"pa%24s",)"
        R"("tls":{"enabled":true,"server_name":"hy.example","insecure":false},"obfs":{"type":"salamander","password":"ob fs"}},)"
        R"({"type":"direct","tag":"direct"}],"route":{"rules":[{"domain_suffix":)"
        + quotedList([] {
              // The expected suffix list: the built-in list with the 7-character prefix cut, then
              // the bypass entries.
              QStringList d;
              for (const QString &e : builtInDirectDomains())
                  d << e.mid(7);
              return d << QStringLiteral("a.example") << QString();
          }())
        + R"(,"outbound":"direct"},{"ip_is_private":true,"outbound":"direct"}],"final":"proxy"}})";
    // A "/" path before the query is accepted, and the fragment is dropped.
    const QString link = QStringLiteral("hy2://pa%24s@198.51.100.9:8443/?sni=hy.example&obfs=salamander&obfs-password=ob+fs#n");
    QCOMPARE(generateSingBoxConfig(link, {QStringLiteral("a.example"), QString()}).toJson(), expected);
}

void EngineConfigsTest::singBoxProxyOutbound_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<QByteArray>("expected");
    // Defaults: password "secret", server hy.example, port 443; tail holds an optional obfs
    // object.
    const auto row = [](const char *name, const QString &link, const QByteArray &tls, const QByteArray &tail = "",
                        const QByteArray &server = "hy.example", int port = 443) {
        QTest::newRow(name) << link
                            << QByteArray(R"({"type":"hysteria2","tag":"proxy","server":")" + server + R"(","server_port":)"
                                          + QByteArray::number(port) + R"(,"password":"secret","tls":)" + tls + tail + "}");
    };
    // TLS is enabled in every row; only the server name and insecure change.
    const auto tls = [](const QByteArray &name, bool insecure) {
        return R"({"enabled":true,"server_name":")" + name + R"(","insecure":)" + (insecure ? "true" : "false") + "}";
    };
    const QString base = QStringLiteral("hysteria2://secret@hy.example");
    // With no sni or peer, server_name falls back to the host.
    row("no port, no sni", base, tls("hy.example", false));
    row("hy2 scheme", QStringLiteral("hy2://secret@hy.example:8443"), tls("hy.example", false), "", "hy.example", 8443);
    row("peer", base + QStringLiteral("?peer=p.example"), tls("p.example", false));
    row("sni wins over peer", base + QStringLiteral("?peer=p.example&sni=s.example"), tls("s.example", false));
    row("insecure=1", base + QStringLiteral("?insecure=1"), tls("hy.example", true));
    row("allowInsecure=1", base + QStringLiteral("?allowInsecure=1"), tls("hy.example", true));
    // Only "1" turns insecure on; "true" does not.
    row("insecure=true", base + QStringLiteral("?insecure=true"), tls("hy.example", false));
    // Either key set to "1" is enough, whatever the other says.
    row("insecure=0 with allowInsecure=1", base + QStringLiteral("?insecure=0&allowInsecure=1"), tls("hy.example", true));
    // obfs is written only with a non-empty password.
    row("obfs without password", base + QStringLiteral("?obfs=salamander"), tls("hy.example", false));
    row("obfs with empty passwords", base + QStringLiteral("?obfs=salamander&obfs-password=&obfs_password="), tls("hy.example", false));
    row("obfs_password", base + QStringLiteral("?obfs=salamander&obfs_password=two"), tls("hy.example", false),
        R"(,"obfs":{"type":"salamander","password":"two"})");
    // obfs-password wins over obfs_password whatever their order.
    row("obfs-password wins", base + QStringLiteral("?obfs=salamander&obfs_password=two&obfs-password=one"), tls("hy.example", false),
        R"(,"obfs":{"type":"salamander","password":"one"})");
    // A password without obfs writes nothing.
    row("password without obfs", base + QStringLiteral("?obfs-password=one"), tls("hy.example", false));
    // server_name is the bare IPv6 address, without brackets.
    row("IPv6", QStringLiteral("hy2://secret@[2001:db8::2]:9443"), tls("2001:db8::2", false), "", "2001:db8::2", 9443);
}

void EngineConfigsTest::singBoxProxyOutbound()
{
    QFETCH(QString, link);
    QFETCH(QByteArray, expected);
    QCOMPARE(singBoxProxy(link), expected);
}

// Both schemes must give identical text.
void EngineConfigsTest::singBoxSchemesGiveTheSameObject()
{
    const QString rest = QStringLiteral("pw@[2001:db8::1]:443?sni=a.example&obfs=salamander&obfs-password=x");
    QCOMPARE(generateSingBoxConfig(QStringLiteral("hy2://") + rest, {QStringLiteral("b.example")}).toJson(),
             generateSingBoxConfig(QStringLiteral("hysteria2://") + rest, {QStringLiteral("b.example")}).toJson());
}

// With no bypass entries, the 62 built-in hosts appear in the same order with "domain:" removed.
void EngineConfigsTest::singBoxEmptyBypassKeepsTheBuiltInList()
{
    const JsonValue list = generateSingBoxConfig(QStringLiteral("hy2://pw@h.example"), {})
                               .value(QStringLiteral("route")).value(QStringLiteral("rules")).at(0).value(QStringLiteral("domain_suffix"));
    QCOMPARE(list.size(), 62);
    for (qsizetype i = 0; i < list.size(); ++i) {
        QVERIFY(!list.at(i).toString().contains(QLatin1String("domain:")));
        QCOMPARE(QStringLiteral("domain:") + list.at(i).toString(), builtInDirectDomains()[i]);
    }
}

void EngineConfigsTest::singBoxUnreadableLinkThrows_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("message");
    // Matched by prefix, because the message may continue with details.
    QTest::newRow("letters in port") << QStringLiteral("hy2://pw@hy.example:port") << QStringLiteral("Invalid port");
    QTest::newRow("bad escape") << QStringLiteral("hy2://pw@hy.example?obfs=%g1") << QStringLiteral("Invalid percent escape in query");
    QTest::newRow("bad IPv6") << QStringLiteral("hy2://pw@[1:2:3:4:5:6:7:8:9]") << QStringLiteral("Invalid IPv6 host");
    // The "/" straight after "@" leaves the host empty.
    QTest::newRow("no host") << QStringLiteral("hysteria2://pw@/x") << QStringLiteral("Missing host");
}

void EngineConfigsTest::singBoxUnreadableLinkThrows()
{
    QFETCH(QString, link);
    QFETCH(QString, message);
    try {
        generateSingBoxConfig(link, {});
        QFAIL("no failure");
    } catch (const AppException &e) {
        // On failure, the whole text() is printed.
        QVERIFY2(e.message().startsWith(message), qPrintable(e.text()));
    }
}

void EngineConfigsTest::engineChoice_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<bool>("singBox");
    QTest::newRow("hy2") << QStringLiteral("hy2://a@b") << true;
    QTest::newRow("hysteria2") << QStringLiteral("hysteria2://a@b") << true;
    QTest::newRow("HY2 upper case") << QStringLiteral("HY2://a@b") << false;
    QTest::newRow("vless") << QStringLiteral("vless://a@b") << false;
}

void EngineConfigsTest::engineChoice()
{
    QFETCH(QString, link);
    QFETCH(bool, singBox);
    QCOMPARE(isSingBoxLink(link), singBox);
}

// No QApplication is needed; these functions only build JSON.
QTEST_APPLESS_MAIN(EngineConfigsTest)
#include "tst_engine_configs.moc"

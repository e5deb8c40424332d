#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QString>

// A geoip.dat (the engines' protobuf GeoIPList) holding one list, "PRIVATE", with the
// private and reserved ranges. Loopback is left out on purpose: every test peer lives on
// loopback, and the local HTTP server stands in for a site that must go through the tunnel.
namespace kivo::testpeers {

inline QByteArray varint(quint64 v)
{
    QByteArray out;
    do {
        char b = char(v & 0x7f);
        v >>= 7;
        if (v)
            b = char(b | 0x80);
        out += b;
    } while (v);
    return out;
}

inline QByteArray field(int number, const QByteArray &bytes)
{
    return varint(quint64(number) << 3 | 2) + varint(quint64(bytes.size())) + bytes;
}

inline QByteArray privateGeoIpDat()
{
    const char *ranges[] = {"0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "169.254.0.0/16", "172.16.0.0/12",
                            "192.0.0.0/24", "192.168.0.0/16", "198.18.0.0/15", "224.0.0.0/4", "240.0.0.0/4",
                            "fc00::/7", "fe80::/10", "ff00::/8"};
    QByteArray cidrs;
    for (const char *r : ranges) {
        const QPair<QHostAddress, int> net = QHostAddress::parseSubnet(QString::fromLatin1(r));
        QByteArray ip;
        if (net.first.protocol() == QAbstractSocket::IPv4Protocol) {
            const quint32 v4 = net.first.toIPv4Address();
            for (int shift = 24; shift >= 0; shift -= 8)
                ip += char((v4 >> shift) & 0xff);
        } else {
            const Q_IPV6ADDR v6 = net.first.toIPv6Address();
            ip = QByteArray(reinterpret_cast<const char *>(v6.c), 16);
        }
        cidrs += field(2, field(1, ip) + varint(2 << 3) + varint(quint64(net.second)));
    }
    return field(1, field(1, "PRIVATE") + cidrs);
}

} // namespace kivo::testpeers

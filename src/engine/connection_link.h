#pragma once

#include <QMap>
#include <QString>

namespace kivo {

// The parts of a connection link ("scheme://userinfo@host:port/path?query#name") that
// the engine configurations use.
struct ConnectionLink {
    QString scheme;
    QString userInfo;            // as written: percent escapes are kept
    QString host;                // an IPv6 literal without its brackets
    int port = -1;               // -1 when the link gives none
    QMap<QString, QString> query; // decoded as form data; a repeated key keeps its last value

    int portOr(int fallback) const { return port < 0 ? fallback : port; }
    // The value of the first key present, else `fallback`. A key given with an empty
    // value counts as present.
    QString param(const QString &key, const QString &fallback = QString()) const;
    QString param(const QString &key, const QString &alternative, const QString &fallback) const;
};

// Parses `text` as an absolute URI with an authority (RFC 3986). Throws AppException
// whose message says what is wrong: a missing scheme or host, a bad port, a character
// that a host may not hold, an invalid IPv6 literal, a malformed percent escape or
// invalid UTF-8 in the query.
ConnectionLink parseConnectionLink(const QString &text);

// Replaces the first occurrence of `from` in `text` by `to`.
QString replaceFirst(const QString &text, const QString &from, const QString &to);

} // namespace kivo

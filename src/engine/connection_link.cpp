/*
 * Parses a connection link into a ConnectionLink: a lowercased scheme, the raw user info, a
 * lowercased host, an optional port and a map of decoded query keys and values. Any malformed part
 * throws an AppException naming it. parseConnectionLink walks the text once: the scheme up to ':',
 * then "//", the authority up to '/', '?' or '#', a skipped path, and the query from '?' to '#'.
 * Hosts are checked either as a bracketed IPv6 address through isIpv6 or as characters with
 * percent escapes. Query parts go through decodeQueryComponent, and param reads the resulting map
 * with fallbacks.
 */
#include "engine/connection_link.h"

#include "core/failures.h"

#include <QStringDecoder>

namespace kivo {
namespace {

[[noreturn]] void fail(const QString &what)
{
    throw AppException(what);
}

bool isAlpha(QChar c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
bool isDigit(QChar c) { return c >= u'0' && c <= u'9'; }
bool isHex(QChar c) { return isDigit(c) || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'); }
// Expects a character that isHex accepted; OR-ing 0x20 lowercases a letter, so 'B' becomes 'b' and
// gives 11.
int hexValue(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

bool isUnreserved(QChar c)
{
    return isAlpha(c) || isDigit(c) || c == u'-' || c == u'.' || c == u'_' || c == u'~';
}

bool isSubDelim(QChar c)
{
    return QStringView(u"!$&'()*+,;=").contains(c);
}

// RFC 3986 IPv6address, without a zone id.
bool isIpv6(QStringView s)
{
    if (s.isEmpty())
        return false;
    // At most one "::" may appear, so "1::2::3" is refused; ":::" is refused too, because a second
    // match is found at gap + 1.
    const qsizetype gap = s.indexOf(u"::");
    if (gap >= 0 && s.indexOf(u"::", gap + 1) >= 0)
        return false;

    // Counts the 16-bit groups in one side of the "::". An empty side counts zero, and a trailing
    // dotted IPv4 part counts as two groups, but only on the side that allows it.
    auto groups = [](QStringView part, bool allowIpv4Tail, int &count) {
        count = 0;
        if (part.isEmpty())
            return true;
        const auto pieces = part.split(u':');
        for (qsizetype i = 0; i < pieces.size(); ++i) {
            const QStringView p = pieces[i];
            if (allowIpv4Tail && i == pieces.size() - 1 && p.contains(u'.')) {
                const auto octets = p.split(u'.');
                if (octets.size() != 4)
                    return false;
                for (QStringView o : octets) {
                    // Each octet must have one to three digits, no leading zero and a value of at
                    // most 255, so "01" and "256" are refused.
                    if (o.isEmpty() || o.size() > 3 || (o.size() > 1 && o[0] == u'0'))
                        return false;
                    for (QChar c : o)
                        if (!isDigit(c))
                            return false;
                    if (o.toInt() > 255)
                        return false;
                }
                count += 2;
                continue;
            }
            if (p.isEmpty() || p.size() > 4)
                return false;
            for (QChar c : p)
                if (!isHex(c))
                    return false;
            ++count;
        }
        return true;
    };

    int head = 0;
    int tail = 0;
    // Without "::" exactly eight groups are needed. With it, the gap stands for at least one
    // group, so the two sides hold at most seven: "1::8" gives 1 + 1.
    if (gap < 0)
        return groups(s, true, head) && head == 8;
    return groups(s.first(gap), false, head) && groups(s.sliced(gap + 2), true, tail) && head + tail <= 7;
}

// Form-data decoding: "+" is a space, "%XX" a byte; the bytes must be UTF-8.
QString decodeQueryComponent(QStringView s)
{
    // Works on the UTF-8 bytes, so escaped bytes and literal non-ASCII characters join into one
    // byte sequence before decoding.
    const QByteArray in = s.toUtf8();
    QByteArray bytes;
    bytes.reserve(in.size());
    for (qsizetype i = 0; i < in.size(); ++i) {
        const char c = in[i];
        if (c == '+') {
            bytes += ' ';
        } else if (c == '%') {
            // Both hex digits must exist, so "%4" at the end fails while "%41" at the end passes.
            if (i + 2 >= in.size())
                fail(QStringLiteral("Truncated percent escape in query"));
            // A non-ASCII byte after '%' is never a hex digit, so it fails here.
            if (!isHex(QLatin1Char(in[i + 1])) || !isHex(QLatin1Char(in[i + 2])))
                fail(QStringLiteral("Invalid percent escape in query"));
            // Builds the byte from its two hex digits, e.g. "%41" gives 4 * 16 + 1 = 65.
            bytes += char(hexValue(in[i + 1]) * 16 + hexValue(in[i + 2]));
            i += 2;
        } else {
            bytes += c;
        }
    }
    // Escapes can produce any byte, so the result is only accepted if the bytes decode as UTF-8
    // without error.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString out = decoder.decode(bytes);
    if (decoder.hasError())
        fail(QStringLiteral("Invalid UTF-8 in query"));
    return out;
}

} // namespace

QString ConnectionLink::param(const QString &key, const QString &fallback) const
{
    const auto it = query.constFind(key);
    // A key written without '=' is present with an empty value, so it yields that empty value
    // rather than the fallback.
    return it == query.cend() ? fallback : *it;
}

QString ConnectionLink::param(const QString &key, const QString &alternative, const QString &fallback) const
{
    // The value under `key` wins over the one under `alternative`; `fallback` is used only when
    // neither key is present.
    return param(key, param(alternative, fallback));
}

QString replaceFirst(const QString &text, const QString &from, const QString &to)
{
    // Only the first occurrence is replaced; when `from` is absent, the text comes back unchanged.
    const qsizetype i = text.indexOf(from);
    if (i < 0)
        return text;
    QString out = text;
    out.replace(i, from.size(), to);
    return out;
}

ConnectionLink parseConnectionLink(const QString &text)
{
    ConnectionLink link;

    qsizetype i = 0;
    if (text.isEmpty() || !isAlpha(text[0]))
        fail(QStringLiteral("Missing scheme"));
    while (i < text.size() && (isAlpha(text[i]) || isDigit(text[i]) || text[i] == u'+' || text[i] == u'-' || text[i] == u'.'))
        ++i;
    if (i >= text.size() || text[i] != u':')
        fail(QStringLiteral("Missing scheme"));
    link.scheme = text.first(i).toLower();
    ++i;
    // Only links with an authority are accepted, so "scheme:x" fails as a missing host.
    if (!QStringView(text).sliced(i).startsWith(u"//"))
        fail(QStringLiteral("Missing host"));
    i += 2;

    const qsizetype authorityStart = i;
    while (i < text.size() && text[i] != u'/' && text[i] != u'?' && text[i] != u'#')
        ++i;
    QStringView authority = QStringView(text).sliced(authorityStart, i - authorityStart);

    // Path is not used; the query runs from "?" to "#".
    while (i < text.size() && text[i] != u'?' && text[i] != u'#')
        ++i;
    qsizetype queryStart = -1;
    qsizetype queryEnd = -1;
    // The query ends at '#', and the fragment is dropped. A '?' after a '#' starts no query, since
    // the scan stops at '#'.
    if (i < text.size() && text[i] == u'?') {
        queryStart = i + 1;
        queryEnd = text.indexOf(u'#', queryStart);
        if (queryEnd < 0)
            queryEnd = text.size();
    }

    // Splits at the last '@', so user info may itself contain '@': in "a@b@host" it is "a@b". It
    // is kept undecoded.
    const qsizetype at = authority.lastIndexOf(u'@');
    if (at >= 0) {
        link.userInfo = authority.first(at).toString();
        authority = authority.sliced(at + 1);
    }

    QStringView portText;
    bool hasPort = false;
    if (authority.startsWith(u'[')) {
        const qsizetype close = authority.indexOf(u']');
        // The brackets enclose at least the '[' at index 0, so "[]" hands isIpv6 an empty text and
        // fails.
        if (close < 0 || !isIpv6(authority.sliced(1, close - 1)))
            fail(QStringLiteral("Invalid IPv6 host"));
        link.host = authority.sliced(1, close - 1).toString().toLower();
        const QStringView after = authority.sliced(close + 1);
        if (!after.isEmpty()) {
            if (after[0] != u':')
                fail(QStringLiteral("Invalid character after IPv6 host"));
            portText = after.sliced(1);
            hasPort = true;
        }
    } else {
        // A host without brackets cannot contain ':', so the first ':' starts the port.
        const qsizetype colon = authority.indexOf(u':');
        const QStringView host = colon < 0 ? authority : authority.first(colon);
        for (qsizetype k = 0; k < host.size(); ++k) {
            const QChar c = host[k];
            if (c == u'%') {
                // Escapes are only checked here; the host is kept as written, merely lowercased.
                if (k + 2 >= host.size() || !isHex(host[k + 1]) || !isHex(host[k + 2]))
                    fail(QStringLiteral("Invalid percent escape in host"));
                k += 2;
            } else if (!isUnreserved(c) && !isSubDelim(c)) {
                fail(QStringLiteral("Invalid character in host"));
            }
        }
        link.host = host.toString().toLower();
        if (colon >= 0) {
            portText = authority.sliced(colon + 1);
            hasPort = true;
        }
    }
    if (link.host.isEmpty())
        fail(QStringLiteral("Missing host"));

    // A bare ':' with no digits leaves the port unset. The limit is checked after each digit, so
    // "65536" fails before any overflow, while "0080" gives 80.
    if (hasPort && !portText.isEmpty()) {
        int port = 0;
        for (QChar c : portText) {
            if (!isDigit(c))
                fail(QStringLiteral("Invalid port"));
            port = port * 10 + (c.unicode() - u'0');
            if (port > 65535)
                fail(QStringLiteral("Invalid port"));
        }
        link.port = port;
    }

    if (queryStart >= 0) {
        qsizetype pos = queryStart;
        // Empty pairs, as in "a=1&&b=2" or a trailing '&', are skipped. The bound check is needed
        // because indexOf may find an '&' past the '#'.
        while (pos <= queryEnd) {
            qsizetype amp = text.indexOf(u'&', pos);
            if (amp < 0 || amp > queryEnd)
                amp = queryEnd;
            const QStringView pair = QStringView(text).sliced(pos, amp - pos);
            if (!pair.isEmpty()) {
                const qsizetype eq = pair.indexOf(u'=');
                const QString key = decodeQueryComponent(eq < 0 ? pair : pair.first(eq));
                // The pair is split at the first '=', so "k=a=b" gives the value "a=b"; a key
                // without '=' gets a null value.
                const QString value = eq < 0 ? QString() : decodeQueryComponent(pair.sliced(eq + 1));
                link.query.insert(key, value);
            }
            pos = amp + 1;
        }
    }
    return link;
}

} // namespace kivo

/*
 * Turns the models' enums and byte counts into text and reads one entry of the remote server list
 * into a MarzbanServerConfig. fromMap keeps each struct default unless its key holds a usable
 * value, with present deciding whether a key counts and asText giving each decoded value's text
 * form.
 */
#include "models/models.h"

#include <QVariantList>

namespace kivo {

const VpnStats VpnStats::zero{};

QString vpnStatusName(VpnStatus status)
{
    switch (status) {
    case VpnStatus::disconnected: return QStringLiteral("disconnected");
    case VpnStatus::connecting: return QStringLiteral("connecting");
    case VpnStatus::connected: return QStringLiteral("connected");
    case VpnStatus::disconnecting: return QStringLiteral("disconnecting");
    case VpnStatus::error: return QStringLiteral("error");
    }
    // Reached only for a value outside the five enumerators, such as one cast from an out-of-range
    // integer.
    return QStringLiteral("error");
}

// Binary units: 1536 gives 1536/1024 = 1.5, so "1.5KB", and 5368709120 gives "5.00GB". Counts
// below 1024, negatives included, print as they are with "B".
QString formatBytes(qint64 b)
{
    constexpr qint64 kKb = 1024;
    constexpr qint64 kMb = kKb * 1024;
    constexpr qint64 kGb = kMb * 1024;
    if (b < kKb)
        return QString::number(b) + QStringLiteral("B");
    if (b < kMb)
        return QString::number(double(b) / double(kKb), 'f', 1) + QStringLiteral("KB");
    if (b < kGb)
        return QString::number(double(b) / double(kMb), 'f', 2) + QStringLiteral("MB");
    return QString::number(double(b) / double(kGb), 'f', 2) + QStringLiteral("GB");
}

QString MarzbanUser::usedFormatted() const
{
    return formatBytes(usedTraffic);
}

namespace {
// The text form of a decoded JSON value: numbers without a trailing ".0", booleans as
// "true"/"false", like the dynamic toString of the original data.
QString asText(const QVariant &v)
{
    switch (v.typeId()) {
    case QMetaType::Double: {
        const double d = v.toDouble();
        // Whole doubles print without a fraction, so 42.0 gives "42". The 9.0e15 bound keeps the
        // cast within qint64 and below 2^53, where doubles stop holding every integer.
        if (d == double(qint64(d)) && qAbs(d) < 9.0e15)
            return QString::number(qint64(d));
        return QString::number(d);
    }
    case QMetaType::Bool:
        return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    default:
        return v.toString();
    }
}

bool present(const QVariantMap &m, const char *key)
{
    const auto it = m.constFind(QLatin1String(key));
    // A key that exists but holds a null value counts as absent, so the struct default stays.
    return it != m.cend() && it->isValid() && !it->isNull();
}
} // namespace

VpnProtocol protocolFromText(const QString &text)
{
    // Case and outer spaces are ignored, so " HY2 " gives hysteria2; any other text, empty
    // included, gives vless.
    const QString p = text.trimmed().toLower();
    return (p == QLatin1String("hysteria2") || p == QLatin1String("hy2")) ? VpnProtocol::hysteria2 : VpnProtocol::vless;
}

MarzbanServerConfig MarzbanServerConfig::fromMap(const QVariantMap &map)
{
    MarzbanServerConfig c;
    if (present(map, "panel") && asText(map.value(QStringLiteral("panel"))).trimmed().toLower() == QLatin1String("remnawave"))
        c.panel = PanelType::remnawave;
    if (present(map, "name"))
        c.name = asText(map.value(QStringLiteral("name")));
    if (present(map, "url"))
        c.url = asText(map.value(QStringLiteral("url")));
    const QVariant inbounds = map.value(QStringLiteral("inbounds"));
    // Only a list replaces the default inbound; an empty list leaves none, and any other type
    // keeps the default.
    if (inbounds.typeId() == QMetaType::QVariantList || inbounds.typeId() == QMetaType::QStringList) {
        c.inbounds.clear();
        for (const QVariant &item : inbounds.toList())
            c.inbounds << asText(item);
    }
    // "protocol" and "subscription_url" are accepted and not kept: the engine follows the link's scheme.
    const QVariant premium = map.value(QStringLiteral("is_premium"));
    // Only a real boolean counts: a string "true" or a number 1 leaves isPremium false.
    c.isPremium = premium.typeId() == QMetaType::Bool && premium.toBool();
    return c;
}

} // namespace kivo

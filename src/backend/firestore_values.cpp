/*
 * Converts between the database's typed JSON values and Qt and C++ values. Writers wrap one value
 * as an object keyed by its kind, and fieldsBody wraps a map of such values. Timestamps pass
 * through a microsecond Instant and are rendered as UTC text. Readers start from
 * Document::fromJson, whose fields() hands out a Fields view that finds a name and checks its kind
 * through member(). Parsing cuts the fraction to milliseconds, so microseconds written out are
 * lost when read back.
 */
#include "backend/firestore_values.h"

#include "core/failures.h"

#include <QRegularExpression>
#include <QTimeZone>

namespace kivo::fs {

Instant now()
{
    return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

Instant toInstant(const QDateTime &dt)
{
    // QDateTime holds only milliseconds, so the result is always a whole number of milliseconds.
    return Instant(std::chrono::microseconds(dt.toMSecsSinceEpoch() * 1000));
}

QString timestampText(Instant t)
{
    using namespace std::chrono;
    const auto us = t.time_since_epoch().count();
    // For times before the epoch, % gives a negative remainder, which is borrowed from ms: -1500
    // µs gives ms -1 and micro -500, corrected to ms -2 and micro 500.
    qint64 ms = us / 1000;
    qint64 micro = us % 1000;
    if (micro < 0) {
        micro += 1000;
        ms -= 1;
    }
    const QDateTime dt = QDateTime::fromMSecsSinceEpoch(ms, QTimeZone::utc());
    QString text = dt.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    // Extra digits appear only when non-zero, zero-padded to three: 123 ms plus 45 µs renders
    // ".123045Z".
    if (micro != 0)
        text += QStringLiteral("%1").arg(micro, 3, 10, QLatin1Char('0'));
    return text + QLatin1Char('Z');
}

QString timestampText(const QDateTime &dt)
{
    return timestampText(toInstant(dt));
}

QJsonObject stringValue(const QString &s)
{
    return {{QStringLiteral("stringValue"), s}};
}

QJsonObject integerValue(qint64 n)
{
    // The integer travels as decimal text, so a 64-bit value keeps its precision instead of
    // passing through a JSON double.
    return {{QStringLiteral("integerValue"), QString::number(n)}};
}

QJsonObject booleanValue(bool b)
{
    return {{QStringLiteral("booleanValue"), b}};
}

QJsonObject timestampValue(Instant t)
{
    return {{QStringLiteral("timestampValue"), timestampText(t)}};
}

QJsonObject timestampValue(const QDateTime &dt)
{
    return timestampValue(toInstant(dt));
}

QJsonObject fieldsBody(const QJsonObject &fields)
{
    return {{QStringLiteral("fields"), fields}};
}

QDateTime parseTimestamp(const QString &text)
{
    // Qt reads at most milliseconds: cut longer fractions before parsing.
    static const QRegularExpression longFraction(QStringLiteral("(\\.\\d{3})\\d+"));
    QString t = text;
    // For example "10:20:30.123456Z" becomes "10:20:30.123Z"; fractions of three digits or fewer
    // are left alone.
    t.replace(longFraction, QStringLiteral("\\1"));
    QDateTime dt = QDateTime::fromString(t, Qt::ISODateWithMs);
    if (!dt.isValid())
        return {};
    // A text with an offset such as +02:00 is shifted to the same instant in UTC.
    return dt.toUTC();
}

std::optional<QJsonValue> Fields::member(const QString &name, const QString &kind) const
{
    const QJsonValue typed = m_fields.value(name);
    // A value that is not an object, or one without the requested kind key, gives nothing; the
    // kind's value is returned unchecked for the caller to test.
    if (!typed.isObject())
        return std::nullopt;
    const QJsonObject o = typed.toObject();
    if (!o.contains(kind))
        return std::nullopt;
    return o.value(kind);
}

std::optional<QString> Fields::string(const QString &name) const
{
    const auto v = member(name, QStringLiteral("stringValue"));
    if (!v || !v->isString())
        return std::nullopt;
    return v->toString();
}

std::optional<bool> Fields::boolean(const QString &name) const
{
    const auto v = member(name, QStringLiteral("booleanValue"));
    if (!v || !v->isBool())
        return std::nullopt;
    return v->toBool();
}

std::optional<qint64> Fields::integer(const QString &name) const
{
    // Only a missing name gives nothing here. A present field of another kind, such as
    // {"stringValue":"7"}, a non-text integerValue, or text like "7.5" all read as 0.
    if (!m_fields.contains(name))
        return std::nullopt;
    const auto v = member(name, QStringLiteral("integerValue"));
    if (!v)
        return 0;
    if (v->isString()) {
        bool ok = false;
        const qint64 n = v->toString().toLongLong(&ok);
        return ok ? n : 0;
    }
    return 0;
}

std::optional<QString> Fields::timestampText(const QString &name) const
{
    const auto v = member(name, QStringLiteral("timestampValue"));
    if (!v || !v->isString())
        return std::nullopt;
    return v->toString();
}

std::optional<QDateTime> Fields::timestamp(const QString &name) const
{
    const auto text = timestampText(name);
    if (!text)
        return std::nullopt;
    const QDateTime dt = parseTimestamp(*text);
    // Unparsable text gives nothing rather than an invalid QDateTime.
    if (!dt.isValid())
        return std::nullopt;
    return dt;
}

Document Document::fromJson(const QJsonValue &json)
{
    if (!json.isObject())
        throw AppException(QStringLiteral("The answer is not a document"));
    Document d;
    // The whole object is kept, so a missing name or fields member is noticed only by the
    // accessors.
    d.m_json = json.toObject();
    return d;
}

QString Document::id() const
{
    const QString n = name();
    // With no "/" in the name, lastIndexOf gives -1 and mid(0) returns the whole name; an empty
    // name gives an empty id.
    return n.mid(n.lastIndexOf(QLatin1Char('/')) + 1);
}

Fields Document::fields() const
{
    const QJsonValue f = m_json.value(QStringLiteral("fields"));
    if (!f.isObject())
        throw AppException(QStringLiteral("The document has no fields"));
    return Fields(f.toObject());
}

} // namespace kivo::fs

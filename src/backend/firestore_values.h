#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <chrono>
#include <optional>

// The document database's typed values, documents and field bodies, both ways.
namespace kivo::fs {

using Instant = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

Instant now();
Instant toInstant(const QDateTime &dt);

// "2026-03-05T10:20:30.123Z", or "...30.123456Z" when the microseconds are not zero; always UTC.
QString timestampText(Instant t);
QString timestampText(const QDateTime &dt);

QJsonObject stringValue(const QString &s);
QJsonObject integerValue(qint64 n);
QJsonObject booleanValue(bool b);
QJsonObject timestampValue(Instant t);
QJsonObject timestampValue(const QDateTime &dt);

// {"fields": fields}
QJsonObject fieldsBody(const QJsonObject &fields);

// Parses an ISO 8601 date-time as the database writes it (any number of fraction
// digits); the result is in UTC, invalid when the text does not parse.
QDateTime parseTimestamp(const QString &text);

// Reads fields of the expected kind. A missing field reads as absent, and so does a
// value of another kind, except for integers: a field without "integerValue" reads as
// 0, as does a text that is not a whole number.
class Fields {
public:
    Fields() = default;
    explicit Fields(QJsonObject fields) : m_fields(std::move(fields)) {}

    bool has(const QString &name) const { return m_fields.contains(name); }
    std::optional<QString> string(const QString &name) const;
    std::optional<bool> boolean(const QString &name) const;
    std::optional<qint64> integer(const QString &name) const;
    std::optional<QString> timestampText(const QString &name) const;
    // Parsed, in UTC; absent when missing, of another kind or not parseable.
    std::optional<QDateTime> timestamp(const QString &name) const;

    const QJsonObject &raw() const { return m_fields; }

private:
    std::optional<QJsonValue> member(const QString &name, const QString &kind) const;
    QJsonObject m_fields;
};

// One document as the database sends it.
class Document {
public:
    // Throws AppException when `json` is not an object.
    static Document fromJson(const QJsonValue &json);

    QString name() const { return m_json.value(QStringLiteral("name")).toString(); }
    // The last "/"-separated segment of the name.
    QString id() const;
    bool hasFields() const { return m_json.value(QStringLiteral("fields")).isObject(); }
    // Throws AppException when the document has no "fields" member.
    Fields fields() const;
    const QJsonObject &json() const { return m_json; }

private:
    QJsonObject m_json;
};

} // namespace kivo::fs

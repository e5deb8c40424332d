#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <initializer_list>
#include <utility>
#include <vector>

namespace kivo {

// A JSON value whose objects keep their keys in insertion order. The engines' own
// documentation and our tests compare configurations as text, so QJsonObject's sorted
// keys are not an option.
class JsonValue {
public:
    enum class Kind { Null, Bool, Number, String, Array, Object };
    using Member = std::pair<QString, JsonValue>;

    JsonValue() = default;
    JsonValue(bool b) : m_kind(Kind::Bool), m_bool(b) {}
    JsonValue(int n) : m_kind(Kind::Number), m_number(n) {}
    JsonValue(qint64 n) : m_kind(Kind::Number), m_number(n) {}
    JsonValue(const char *s) : m_kind(Kind::String), m_string(QString::fromUtf8(s)) {}
    JsonValue(QString s) : m_kind(Kind::String), m_string(std::move(s)) {}

    static JsonValue object(std::initializer_list<Member> members = {});
    static JsonValue array(std::initializer_list<JsonValue> items = {});
    static JsonValue stringArray(const QStringList &items);

    Kind kind() const { return m_kind; }
    bool isObject() const { return m_kind == Kind::Object; }
    // Objects and arrays: no members or items.
    bool isEmpty() const { return m_items.empty(); }

    // Object: appends a member (keys are not checked for repeats; callers build fixed shapes).
    JsonValue &insert(QString key, JsonValue value);
    // Array: appends an item.
    JsonValue &append(JsonValue value);

    QStringList keys() const { return m_keys; }
    // Object member by key; a null value when absent.
    JsonValue value(const QString &key) const;
    // Array item by index; a null value when out of range.
    JsonValue at(qsizetype i) const;
    qsizetype size() const { return qsizetype(m_items.size()); }

    QString toString() const { return m_string; }
    qint64 toInteger() const { return m_number; }
    bool toBool() const { return m_bool; }

    // Compact JSON text, UTF-8, keys in insertion order.
    QByteArray toJson() const;

private:
    void write(QByteArray &out) const;

    Kind m_kind = Kind::Null;
    bool m_bool = false;
    qint64 m_number = 0;
    QString m_string;
    std::vector<JsonValue> m_items; // array items, or object values
    QStringList m_keys;             // object keys, parallel to m_items
};

} // namespace kivo

/*
 * Implements an ordered JSON value. Objects keep keys and values in two parallel containers,
 * appended together by insert. Arrays use only the item vector. toJson serialises recursively
 * through write and writeString, emitting object members in insertion order with no whitespace.
 */
#include "engine/ordered_json.h"

namespace kivo {

// Members are inserted in list order. A repeated key is stored twice and written twice.
JsonValue JsonValue::object(std::initializer_list<Member> members)
{
    JsonValue v;
    v.m_kind = Kind::Object;
    for (const Member &m : members)
        v.insert(m.first, m.second);
    return v;
}

JsonValue JsonValue::array(std::initializer_list<JsonValue> items)
{
    JsonValue v;
    v.m_kind = Kind::Array;
    v.m_items.assign(items.begin(), items.end());
    return v;
}

JsonValue JsonValue::stringArray(const QStringList &items)
{
    // Starts from an empty array so that the kind is set, then reserves room and adds one string
    // value per entry.
    JsonValue v = array();
    v.m_items.reserve(size_t(items.size()));
    for (const QString &s : items)
        v.m_items.emplace_back(s);
    return v;
}

JsonValue &JsonValue::insert(QString key, JsonValue value)
{
    // Only an assertion guards the kind. In a release build, calling insert on a non-object still
    // fills both containers.
    Q_ASSERT(m_kind == Kind::Object);
    m_keys.push_back(std::move(key));
    m_items.push_back(std::move(value));
    return *this;
}

JsonValue &JsonValue::append(JsonValue value)
{
    Q_ASSERT(m_kind == Kind::Array);
    m_items.push_back(std::move(value));
    return *this;
}

JsonValue JsonValue::value(const QString &key) const
{
    // When a key is repeated, the first member with that key is returned.
    const qsizetype i = m_keys.indexOf(key);
    return i < 0 ? JsonValue() : m_items[size_t(i)];
}

JsonValue JsonValue::at(qsizetype i) const
{
    // Both negative and too-large indexes return a default Null value instead of failing.
    return i < 0 || i >= size() ? JsonValue() : m_items[size_t(i)];
}

QByteArray JsonValue::toJson() const
{
    QByteArray out;
    write(out);
    return out;
}

namespace {

void writeString(QByteArray &out, const QString &s)
{
    static const char hex[] = "0123456789abcdef";
    out += '"';
    // Escapes byte by byte over the UTF-8 encoding, so multi-byte characters pass through
    // unchanged.
    for (const char c : s.toUtf8()) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (u < 0x20) {
                out += "\\u00";
                out += hex[u >> 4];
                out += hex[u & 0xf];
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

} // namespace

void JsonValue::write(QByteArray &out) const
{
    switch (m_kind) {
    case Kind::Null: out += "null"; break;
    case Kind::Bool: out += m_bool ? "true" : "false"; break;
    // Numbers are stored as qint64, so they are always written as integers without a decimal
    // point.
    case Kind::Number: out += QByteArray::number(m_number); break;
    case Kind::String: writeString(out, m_string); break;
    case Kind::Array:
        out += '[';
        for (size_t i = 0; i < m_items.size(); ++i) {
            if (i > 0)
                out += ',';
            m_items[i].write(out);
        }
        out += ']';
        break;
    case Kind::Object:
        out += '{';
        for (size_t i = 0; i < m_items.size(); ++i) {
            if (i > 0)
                out += ',';
            // Keys are escaped the same way as string values.
            writeString(out, m_keys[qsizetype(i)]);
            out += ':';
            m_items[i].write(out);
        }
        out += '}';
        break;
    }
}

} // namespace kivo

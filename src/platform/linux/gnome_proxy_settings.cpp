/*
 * Reads and writes GSettings keys named by "schema key" texts, through either the session's
 * default backend or a key-file backend opened afresh for each call. Each call builds a Schemas
 * cache that opens one GSettings per schema on demand and owns it, and the unique_ptr deleters
 * drop the GLib references. A write first parses every value and checks its range and writability,
 * then applies the values per schema in delayed mode and syncs. It then compares each key as read
 * back through a second, fresh backend.
 */
#include "platform/linux/gnome_proxy_settings.h"

#include "core/failures.h"
#include "platform/session_bus.h"

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <memory>
#include <deque>
#include <vector>

namespace kivo {
namespace {

// Deleter for GObject references; it skips null so that an empty GRef can be destroyed without
// calling g_object_unref.
struct GObjectUnref {
    void operator()(gpointer p) const
    {
        if (p != nullptr)
            g_object_unref(p);
    }
};
template <typename T>
using GRef = std::unique_ptr<T, GObjectUnref>;

struct SchemaUnref {
    void operator()(GSettingsSchema *s) const { g_settings_schema_unref(s); }
};
struct SchemaKeyUnref {
    void operator()(GSettingsSchemaKey *k) const { g_settings_schema_key_unref(k); }
};
struct VariantUnref {
    void operator()(GVariant *v) const { g_variant_unref(v); }
};
struct GFree {
    void operator()(gpointer p) const { g_free(p); }
};

// Looks the schema up through the default source, parent sources included (TRUE). The result is
// null when there is no source or the schema is not installed.
std::unique_ptr<GSettingsSchema, SchemaUnref> lookup(const QString &schema)
{
    GSettingsSchemaSource *source = g_settings_schema_source_get_default();
    if (source == nullptr)
        return nullptr;
    return std::unique_ptr<GSettingsSchema, SchemaUnref>(g_settings_schema_source_lookup(source, schema.toUtf8().constData(), TRUE));
}

// An empty key file selects GLib's default backend; otherwise a new key-file backend is rooted at
// "/" with no root group.
GRef<GSettingsBackend> openBackend(const QString &keyFile)
{
    if (keyFile.isEmpty())
        return GRef<GSettingsBackend>(g_settings_backend_get_default());
    return GRef<GSettingsBackend>(g_keyfile_settings_backend_new(keyFile.toUtf8().constData(), "/", nullptr));
}

// "schema key" -> the two halves.
std::pair<QString, QString> split(const QString &schemaKey)
{
    // Without a space, indexOf gives -1, so both halves are the whole text: "a.b" gives ("a.b",
    // "a.b"), which then fails the key check.
    const qsizetype space = schemaKey.indexOf(QLatin1Char(' '));
    return {schemaKey.left(space), schemaKey.mid(space + 1)};
}

struct OpenSchema {
    QString name;
    std::unique_ptr<GSettingsSchema, SchemaUnref> schema;
    GRef<GSettings> settings;
};

// One GSettings per schema, in the order of first use.
class Schemas {
public:
    // The backend pointer is not owned here; the caller's GRef keeps it alive for as long as the
    // cache lives.
    explicit Schemas(GSettingsBackend *backend) : m_backend(backend) {}

    // A linear search is enough for the few schemas one call names. An uninstalled schema gives
    // null on every request and is never cached.
    OpenSchema *get(const QString &name)
    {
        for (OpenSchema &s : m_open) {
            if (s.name == name)
                return &s;
        }
        auto schema = lookup(name);
        if (!schema)
            return nullptr;
        GRef<GSettings> settings(g_settings_new_full(schema.get(), m_backend, nullptr));
        // push_back on a deque leaves earlier elements in place, so OpenSchema pointers handed out
        // earlier, like those kept in write's changes, stay valid.
        m_open.push_back(OpenSchema{name, std::move(schema), std::move(settings)});
        return &m_open.back();
    }
    std::deque<OpenSchema> &all() { return m_open; }

private:
    GSettingsBackend *m_backend;
    std::deque<OpenSchema> m_open; // stable addresses
};

} // namespace

GnomeProxySettings::GnomeProxySettings(QString keyFile) : m_keyFile(std::move(keyFile)) {}

bool GnomeProxySettings::isAvailable() const
{
    return whyUnavailable().isEmpty();
}

QString GnomeProxySettings::whyUnavailable() const
{
    // The schema check comes first; with a key file, that check is all that is needed, since the
    // key-file backend needs neither dconf nor a session bus.
    if (!lookup(QStringLiteral("org.gnome.system.proxy")))
        return QStringLiteral("not installed");
    if (!m_keyFile.isEmpty())
        return QString();
    const GRef<GSettingsBackend> backend = openBackend(m_keyFile);
    // The backend's runtime type name tells which backend GLib picked by default; a memory backend
    // keeps values inside this process only.
    if (!backend || qstrcmp(G_OBJECT_TYPE_NAME(backend.get()), "GMemorySettingsBackend") == 0)
        return QStringLiteral("no settings backend but GLib's memory");
    // dconf writes through its service on the session bus: without one nothing would take.
    if (qstrcmp(G_OBJECT_TYPE_NAME(backend.get()), "DConfSettingsBackend") == 0 && !sessionBusReachable())
        return QStringLiteral("no session bus for dconf");
    return QString();
}

QMap<QString, QString> GnomeProxySettings::read(const QStringList &schemaKeys) const
{
    QMap<QString, QString> out;
    const GRef<GSettingsBackend> backend = openBackend(m_keyFile);
    Schemas schemas(backend.get());
    // Keys whose schema is missing or lacks the key are skipped, so the caller sees them as
    // absent. Values are printed with type annotations, so an empty string list prints as @as [].
    for (const QString &schemaKey : schemaKeys) {
        const auto [schemaName, key] = split(schemaKey);
        OpenSchema *s = schemas.get(schemaName);
        const QByteArray k = key.toUtf8();
        if (s == nullptr || !g_settings_schema_has_key(s->schema.get(), k.constData()))
            continue;
        const std::unique_ptr<GVariant, VariantUnref> value(g_settings_get_value(s->settings.get(), k.constData()));
        const std::unique_ptr<gchar, GFree> text(g_variant_print(value.get(), TRUE));
        out.insert(schemaKey, QString::fromUtf8(text.get()));
    }
    return out;
}

void GnomeProxySettings::write(const QList<std::pair<QString, QString>> &values) const
{
    const GRef<GSettingsBackend> backend = openBackend(m_keyFile);
    Schemas schemas(backend.get());
    // A parsed value waiting to be set; schema points into the deque of `schemas`, which lives
    // until write returns.
    struct Change {
        OpenSchema *schema;
        QByteArray key;
        std::unique_ptr<GVariant, VariantUnref> value;
    };
    std::vector<Change> changes;
    // Everything is parsed before anything is written.
    for (const auto &[schemaKey, text] : values) {
        const auto [schemaName, key] = split(schemaKey);
        OpenSchema *s = schemas.get(schemaName);
        const QByteArray k = key.toUtf8();
        if (s == nullptr || !g_settings_schema_has_key(s->schema.get(), k.constData()))
            throw AppException(QStringLiteral("unknown GNOME setting %1").arg(schemaKey));
        const std::unique_ptr<GSettingsSchemaKey, SchemaKeyUnref> schemaKeyInfo(g_settings_schema_get_key(s->schema.get(), k.constData()));
        // The key's declared type drives parsing, so the same text is accepted for one key and
        // refused for a key of another type.
        const GVariantType *type = g_settings_schema_key_get_value_type(schemaKeyInfo.get());
        GError *error = nullptr;
        const QByteArray t = text.toUtf8();
        GVariant *value = g_variant_parse(type, t.constData(), nullptr, nullptr, &error);
        if (value == nullptr) {
            const QString why = QString::fromUtf8(error->message);
            g_error_free(error);
            throw AppException(QStringLiteral("%1 is not a value for %2: %3").arg(text, schemaKey, why));
        }
        // g_variant_parse's result is already a full (non-floating) reference: a sink
        // here would take a second one that nobody drops.
        std::unique_ptr<GVariant, VariantUnref> owned(value);
        // The range check covers the limits the schema declares, such as an enum's list of
        // choices.
        if (!g_settings_schema_key_range_check(schemaKeyInfo.get(), owned.get()))
            throw AppException(QStringLiteral("%1 is out of range for %2").arg(text, schemaKey));
        // Locked down by the administrator (a dconf lock): a write would be dropped silently.
        if (!g_settings_is_writable(s->settings.get(), k.constData()))
            throw AppException(QStringLiteral("GNOME setting %1 is locked").arg(schemaKey));
        changes.push_back(Change{s, k, std::move(owned)});
    }
    // Delayed mode makes each schema's keys one change, so nobody sees a proxy that is
    // only half written.
    for (OpenSchema &s : schemas.all())
        g_settings_delay(s.settings.get());
    // In delayed mode, set_value only queues the change; each apply below hands one schema's
    // queued keys to the backend at once.
    for (const Change &c : changes)
        g_settings_set_value(c.schema->settings.get(), c.key.constData(), c.value.get());
    for (OpenSchema &s : schemas.all())
        g_settings_apply(s.settings.get());
    // The dconf backend writes asynchronously; the key-file backend has written already.
    if (m_keyFile.isEmpty())
        g_settings_sync();

    // Read back through a backend of its own: a key file that cannot be written only
    // makes GLib print a warning, and the settings stay as they were.
    const GRef<GSettingsBackend> checkBackend = openBackend(m_keyFile);
    Schemas check(checkBackend.get());
    QStringList notTaken;
    for (const Change &c : changes) {
        // Each name here was already found while parsing, so this lookup repeats one that
        // succeeded.
        OpenSchema *s = check.get(c.schema->name);
        const std::unique_ptr<GVariant, VariantUnref> now(g_settings_get_value(s->settings.get(), c.key.constData()));
        // The comparison is of typed values, not texts, so a value read back equals the parsed one
        // however its text was spelled.
        if (!g_variant_equal(now.get(), c.value.get()))
            notTaken << c.schema->name + QLatin1Char(' ') + QString::fromUtf8(c.key);
    }
    // Every key that did not take is named in one message. For a key file, the message also asks
    // whether the file is writable, since an unwritable file is what leaves the values unchanged.
    if (!notTaken.isEmpty())
        throw AppException(QStringLiteral("GNOME's settings did not take the change (%1 read back unchanged%2)")
                               .arg(notTaken.join(QStringLiteral(", ")),
                                    m_keyFile.isEmpty() ? QString() : QStringLiteral("; is %1 writable?").arg(m_keyFile)));
}

} // namespace kivo

/*
 * Builds the document database's REST requests and sends them through a caller-supplied
 * HttpClient. The constructor fixes two roots from the config: an absolute URL root for addressing
 * and a resource-name root for request bodies. Path-addressed calls go through url(), which
 * escapes each id on its own and refuses empty paths. runQuery and commit instead address the root
 * itself with a ":" suffix. Reads turn a 200 answer into fs::Document values and any other status
 * that gets past the client into an empty optional; writes discard the answer, so their only
 * failure signal is what the client throws.
 */
#include "backend/firestore_rest.h"

#include "core/failures.h"

#include <QJsonArray>

namespace kivo {

namespace {

// MustExist adds currentDocument.exists=true and MustNotExist adds false, so the server checks the
// document's existence before writing; None leaves the URL untouched.
QUrl withPrecondition(QUrl u, FirestoreRest::Precondition p)
{
    if (p == FirestoreRest::Precondition::None)
        return u;
    return withQueryItem(u, QStringLiteral("currentDocument.exists"),
                         p == FirestoreRest::Precondition::MustExist ? QStringLiteral("true") : QStringLiteral("false"));
}

// Each id is escaped separately, so {"users", "a b"} becomes "users/a%20b". An empty list throws
// rather than addressing the root, and encodedPathSegment throws on an id that is empty, holds "/"
// or is "." or "..".
QString joinedPath(const QStringList &path)
{
    if (path.isEmpty())
        throw AppException(QStringLiteral("Empty document path"));
    QStringList parts;
    for (const QString &id : path)
        parts << encodedPathSegment(id);
    return parts.join(QLatin1Char('/'));
}

// Without a token the request goes out unauthenticated and the database's rules decide.
QList<QPair<QByteArray, QByteArray>> auth(const QString &token)
{
    if (token.isEmpty())
        return {};
    return {bearerHeader(token)};
}

// A missing "documents" member, or an answer that is not an object, reads as an empty list,
// because value() then gives undefined and toArray() of that is empty; a non-object element makes
// fromJson throw.
QList<fs::Document> documentsOf(const QJsonValue &answer)
{
    QList<fs::Document> docs;
    for (const QJsonValue &d : answer.toObject().value(QStringLiteral("documents")).toArray())
        docs << fs::Document::fromJson(d);
    return docs;
}

} // namespace

FirestoreRest::FirestoreRest(const AppConfig &config)
{
    // Only the "(default)" database of the project is ever addressed, and projectId is inserted as
    // it stands, without encodedPathSegment.
    m_resourceRoot = QStringLiteral("projects/%1/databases/(default)/documents").arg(config.projectId);
    m_root = config.firestoreOrigin + QStringLiteral("/v1/") + m_resourceRoot;
}

// Unlike url(), the ids are validated but kept unescaped, because body names carry the raw ids;
// the encoded results are thrown away.
QString FirestoreRest::resourceName(const QStringList &path) const
{
    for (const QString &id : path)
        (void)encodedPathSegment(id); // refuses ids that would name another document
    return m_resourceRoot + QLatin1Char('/') + path.join(QLatin1Char('/'));
}

QUrl FirestoreRest::url(const QStringList &path) const
{
    // Every segment is already percent-encoded, so fromEncoded takes the text as it stands instead
    // of encoding it again; StrictMode rejects malformed escapes rather than repairing them.
    return QUrl::fromEncoded((m_root + QLatin1Char('/') + joinedPath(path)).toUtf8(), QUrl::StrictMode);
}

QCoro::Task<std::optional<fs::Document>> FirestoreRest::get(HttpClient &client, QStringList path, QString token,
                                                           bool noCache) const
{
    auto headers = auth(token);
    if (noCache) {
        // Both headers are sent so that HTTP/1.1 and HTTP/1.0 caches are each asked to fetch
        // afresh.
        headers.emplaceBack(QByteArrayLiteral("Cache-Control"), QByteArrayLiteral("no-cache"));
        headers.emplaceBack(QByteArrayLiteral("Pragma"), QByteArrayLiteral("no-cache"));
    }
    const HttpResponse r = co_await client.get(url(path), headers);
    // The client already throws outside 200-299, so this only turns another success code, such as
    // 204, into an empty result.
    if (r.status != 200)
        co_return std::nullopt;
    co_return fs::Document::fromJson(r.data);
}

QCoro::Task<std::optional<QList<fs::Document>>> FirestoreRest::list(HttpClient &client, QStringList collection,
                                                                   QString token, QString orderBy) const
{
    QUrl u = url(collection);
    // withQueryItem percent-encodes the value, so "timestamp desc" travels as "timestamp%20desc".
    if (!orderBy.isEmpty())
        u = withQueryItem(u, QStringLiteral("orderBy"), orderBy);
    const HttpResponse r = co_await client.get(u, auth(token));
    if (r.status != 200)
        co_return std::nullopt;
    co_return documentsOf(r.data);
}

QCoro::Task<std::optional<fs::Document>> FirestoreRest::create(HttpClient &client, QStringList collection,
                                                              QString token, QJsonObject fields) const
{
    // POSTing to the collection without a document id lets the server pick it; id() of the
    // returned document gives it.
    const HttpResponse r = co_await client.sendJson("POST", url(collection), fs::fieldsBody(fields), auth(token));
    if (r.status != 200)
        co_return std::nullopt;
    co_return fs::Document::fromJson(r.data);
}

QCoro::Task<> FirestoreRest::write(HttpClient &client, QStringList path, QString token, QJsonObject fields,
                                   Precondition precondition) const
{
    // The answer is discarded, so a failed precondition surfaces only as the HttpFailure that
    // sendJson throws for its error status.
    const QUrl u = withPrecondition(url(path), precondition);
    co_await client.sendJson("PATCH", u, fs::fieldsBody(fields), auth(token));
}

QCoro::Task<> FirestoreRest::update(HttpClient &client, QStringList path, QString token, QJsonObject fields,
                                    QStringList mask, Precondition precondition) const
{
    QUrl u = url(path);
    // Each entry becomes its own repeated item: {"a","b"} gives
    // updateMask.fieldPaths=a&updateMask.fieldPaths=b. An empty mask adds none.
    for (const QString &field : mask)
        u = withQueryItem(u, QStringLiteral("updateMask.fieldPaths"), field);
    // withQueryItem appends to the existing query, so the mask items stay in place.
    u = withPrecondition(u, precondition);
    co_await client.sendJson("PATCH", u, fs::fieldsBody(fields), auth(token));
}

QCoro::Task<> FirestoreRest::remove(HttpClient &client, QStringList path, QString token) const
{
    // DELETE carries no body, so send() issues it without an upload device.
    HttpRequest request;
    request.method = QByteArrayLiteral("DELETE");
    request.url = url(path);
    request.headers = auth(token);
    co_await client.send(request);
}

QCoro::Task<std::optional<QList<fs::Document>>> FirestoreRest::runQuery(HttpClient &client, QString token,
                                                                       QJsonObject structuredQuery) const
{
    // The query runs with the documents root as parent; which collections it reads comes from the
    // "from" part of structuredQuery.
    const QUrl u = QUrl::fromEncoded((m_root + QStringLiteral(":runQuery")).toUtf8(), QUrl::StrictMode);
    const QJsonObject body{{QStringLiteral("structuredQuery"), structuredQuery}};
    const HttpResponse r = co_await client.sendJson("POST", u, body, auth(token));
    if (r.status != 200)
        co_return std::nullopt;
    // The endpoint answers with a list of result objects; anything else is treated as malformed
    // and throws instead of giving an empty result.
    if (!r.data.isArray())
        throw AppException(QStringLiteral("The query answer is not a list"));
    QList<fs::Document> docs;
    for (const QJsonValue &result : r.data.toArray()) {
        const QJsonValue doc = result.toObject().value(QStringLiteral("document"));
        // Entries without a "document" object, such as those carrying only a read time, are
        // skipped, so a query that matches nothing yields an empty list, not nullopt.
        if (doc.isObject())
            docs << fs::Document::fromJson(doc);
    }
    co_return docs;
}

QCoro::Task<> FirestoreRest::commit(HttpClient &client, QString token, QJsonArray writes) const
{
    // Like runQuery, this addresses the documents root with ":commit"; documents inside `writes`
    // are named in the form resourceName() builds, not by URL.
    const QUrl u = QUrl::fromEncoded((m_root + QStringLiteral(":commit")).toUtf8(), QUrl::StrictMode);
    const QJsonObject body{{QStringLiteral("writes"), writes}};
    co_await client.sendJson(QByteArrayLiteral("POST"), u, body, auth(token));
}

} // namespace kivo

/*
 * Performs single-document reads, masked updates, deletes and multi-write commits as the accounts
 * client's signed-in user, and turns HTTP failures into DatabaseFailure in the SDK's code form.
 * DocumentWrite builds the JSON for one commit write, including field transforms. Every public
 * call goes through run, which gets a token, makes one attempt through once, and on a 401 makes
 * one more attempt with a forced refresh.
 */
#include "backend/document_database.h"

#include "backend/accounts_client.h"

#include <QJsonDocument>

namespace kivo {

// A body status such as "PERMISSION_DENIED" becomes "permission-denied". Without a body status,
// the HTTP code picks the code: a bare 409 gives "aborted", and an unlisted code gives "unknown".
DatabaseFailure DatabaseFailure::fromHttp(const HttpFailure &f)
{
    if (!f.hasResponse())
        return DatabaseFailure(QStringLiteral("unavailable"), QStringLiteral("The service is currently unavailable."));
    const QJsonObject error = QJsonDocument::fromJson(f.body()).object().value(QStringLiteral("error")).toObject();
    QString code = error.value(QStringLiteral("status")).toString().toLower();
    code.replace(QLatin1Char('_'), QLatin1Char('-'));
    if (code.isEmpty()) {
        switch (f.status()) {
        case 400: code = QStringLiteral("invalid-argument"); break;
        case 401: code = QStringLiteral("unauthenticated"); break;
        case 403: code = QStringLiteral("permission-denied"); break;
        case 404: code = QStringLiteral("not-found"); break;
        case 409: code = QStringLiteral("aborted"); break;
        case 429: code = QStringLiteral("resource-exhausted"); break;
        case 503: code = QStringLiteral("unavailable"); break;
        default: code = QStringLiteral("unknown"); break;
        }
    }
    // The database's own message names paths and rule lines; it tells the user nothing.
    QString message;
    // Only two codes get their own message. Every other code gets a generic text carrying the HTTP
    // status, for example "The operation failed with status 409.".
    if (code == QLatin1String("permission-denied"))
        message = QStringLiteral("Missing or insufficient permissions.");
    else if (code == QLatin1String("not-found"))
        message = QStringLiteral("No document to update.");
    else
        message = QStringLiteral("The operation failed with status %1.").arg(f.status());
    return DatabaseFailure(code, message, f.status());
}

DocumentWrite DocumentWrite::set(QStringList path, QJsonObject fields)
{
    DocumentWrite w;
    w.m_kind = Kind::Set;
    w.m_path = std::move(path);
    w.m_fields = std::move(fields);
    return w;
}

DocumentWrite DocumentWrite::update(QStringList path, QJsonObject fields)
{
    // Built as a set, then only the kind changes, which makes toJson add the field mask and the
    // existence precondition.
    DocumentWrite w = set(std::move(path), std::move(fields));
    w.m_kind = Kind::Update;
    return w;
}

DocumentWrite &DocumentWrite::serverTimestamp(const QString &field)
{
    m_transforms.append(QJsonObject{{QStringLiteral("fieldPath"), field},
                                    {QStringLiteral("setToServerValue"), QStringLiteral("REQUEST_TIME")}});
    return *this;
}

DocumentWrite &DocumentWrite::increment(const QString &field, qint64 by)
{
    m_transforms.append(QJsonObject{{QStringLiteral("fieldPath"), field}, {QStringLiteral("increment"), fs::integerValue(by)}});
    return *this;
}

// A set sends no mask, so the document is replaced whole. An update lists each top-level key of
// the fields as its mask and requires the document to exist.
QJsonObject DocumentWrite::toJson(const FirestoreRest &rest) const
{
    QJsonObject w{{QStringLiteral("update"),
                   QJsonObject{{QStringLiteral("name"), rest.resourceName(m_path)}, {QStringLiteral("fields"), m_fields}}}};
    if (m_kind == Kind::Update) {
        QJsonArray mask;
        for (auto it = m_fields.begin(); it != m_fields.end(); ++it)
            mask.append(it.key());
        w.insert(QStringLiteral("updateMask"), QJsonObject{{QStringLiteral("fieldPaths"), mask}});
        w.insert(QStringLiteral("currentDocument"), QJsonObject{{QStringLiteral("exists"), true}});
    }
    // Transforms apply to the written document in both kinds.
    if (!m_transforms.isEmpty())
        w.insert(QStringLiteral("updateTransforms"), m_transforms);
    return w;
}

DocumentDatabase::DocumentDatabase(const AppConfig &config, AccountsClient *accounts, QObject *parent)
    : QObject(parent), m_rest(config), m_accounts(accounts), m_http(makeHttpClient(HttpClients::backend(), this))
{
}

DocumentDatabase::~DocumentDatabase() = default;

// An empty token means the request is sent without one. A failing token refresh throws its
// AuthFailure out of run.
QCoro::Task<QString> DocumentDatabase::token(bool force)
{
    // Nobody signed in: the request goes out without a token and the rules refuse it.
    if (!m_accounts || !m_accounts->currentUser())
        co_return QString();
    co_return co_await m_accounts->getIdToken(force);
}

QCoro::Task<std::optional<fs::Document>> DocumentDatabase::once(Op op, QStringList path, QJsonObject fields,
                                                                QJsonArray writes, QString token)
{
    switch (op) {
    case Op::Get:
        co_return co_await m_rest.get(*m_http, path, token);
    case Op::Update:
        // The mask is exactly the keys of `fields`, and the precondition makes a missing document
        // fail instead of being created.
        co_await m_rest.update(*m_http, path, token, fields, fields.keys(), FirestoreRest::Precondition::MustExist);
        co_return std::nullopt;
    case Op::Remove:
        co_await m_rest.remove(*m_http, path, token);
        co_return std::nullopt;
    case Op::Commit:
        co_await m_rest.commit(*m_http, token, writes);
        co_return std::nullopt;
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<fs::Document>> DocumentDatabase::run(Op op, QStringList path, QJsonObject fields,
                                                               QJsonArray writes)
{
    // Attempt 0 uses the cached token. Attempt 1 forces a refresh and happens only after a 401 on
    // a request that carried a token. A second 401 falls through to the failure.
    for (int attempt = 0;; ++attempt) {
        const QString t = co_await token(attempt > 0);
        std::optional<DatabaseFailure> failure;
        try {
            co_return co_await once(op, path, fields, writes, t);
        } catch (const HttpFailure &f) {
            // A missing document is an answer for a read, not a failure. For the other operations
            // a 404 becomes "not-found".
            if (op == Op::Get && f.status() == 404)
                co_return std::nullopt;
            if (f.status() == 401 && attempt == 0 && !t.isEmpty())
                continue;
            failure = DatabaseFailure::fromHttp(f);
        }
        // Only HttpFailure is mapped. Any other exception from once passes through unchanged.
        throw *failure;
    }
}

QCoro::Task<std::optional<fs::Document>> DocumentDatabase::get(QStringList path)
{
    co_return co_await run(Op::Get, std::move(path), QJsonObject(), QJsonArray());
}

QCoro::Task<> DocumentDatabase::update(QStringList path, QJsonObject fields)
{
    co_await run(Op::Update, std::move(path), std::move(fields), QJsonArray());
}

QCoro::Task<> DocumentDatabase::remove(QStringList path)
{
    co_await run(Op::Remove, std::move(path), QJsonObject(), QJsonArray());
}

QCoro::Task<> DocumentDatabase::commit(QList<DocumentWrite> writes)
{
    // Each write is serialized in the order given. The commit then goes out as one request, with
    // no path or fields of its own.
    QJsonArray json;
    for (const DocumentWrite &w : writes)
        json.append(w.toJson(m_rest));
    co_await run(Op::Commit, QStringList(), QJsonObject(), json);
}

} // namespace kivo

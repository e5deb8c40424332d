#pragma once

#include "backend/firestore_values.h"
#include "backend/http_client.h"
#include "core/app_config.h"

#include <QCoro/QCoroTask>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QStringList>
#include <QUrl>

#include <optional>

namespace kivo {

// The request forms of the document database's REST interface (v1), relative to the
// document root "<origin>/v1/projects/<project>/databases/(default)/documents".
// Paths are lists of ids ({"users", uid, "chat"}); each id is escaped on its own and an
// id holding "/" is refused. The caller picks the client (each use has its own
// time-outs) and must keep it alive until the call completes. Failures are the
// client's HttpFailure: any status outside 200-299 with its status and body.
class FirestoreRest {
public:
    explicit FirestoreRest(const AppConfig &config);

    enum class Precondition { None, MustExist, MustNotExist };

    QString documentRoot() const { return m_root; }
    // "projects/<project>/databases/(default)/documents/..." as named in request bodies.
    QString resourceName(const QStringList &path) const;
    QUrl url(const QStringList &path) const;

    // Read one document. The document on 200; nothing on another 2xx. `noCache` adds
    // "Cache-Control" and "Pragma" set to "no-cache".
    QCoro::Task<std::optional<fs::Document>> get(HttpClient &client, QStringList path, QString token,
                                                bool noCache = false) const;
    // List a collection's first page, optionally ordered ("timestamp desc"). An empty
    // collection gives an empty list; another 2xx than 200 gives nothing.
    QCoro::Task<std::optional<QList<fs::Document>>> list(HttpClient &client, QStringList collection, QString token,
                                                        QString orderBy = {}) const;
    // Create a document with an id the database generates; the new document on 200.
    QCoro::Task<std::optional<fs::Document>> create(HttpClient &client, QStringList collection, QString token,
                                                   QJsonObject fields) const;
    // Write a whole document: afterwards it holds exactly `fields`.
    QCoro::Task<> write(HttpClient &client, QStringList path, QString token, QJsonObject fields,
                        Precondition precondition = Precondition::None) const;
    // Change only the fields named in `mask` (a masked name missing from `fields` is removed).
    QCoro::Task<> update(HttpClient &client, QStringList path, QString token, QJsonObject fields,
                         QStringList mask, Precondition precondition = Precondition::None) const;
    QCoro::Task<> remove(HttpClient &client, QStringList path, QString token) const;
    // Structured query over the whole database: the matching documents.
    QCoro::Task<std::optional<QList<fs::Document>>> runQuery(HttpClient &client, QString token,
                                                            QJsonObject structuredQuery) const;
    // Several writes applied together or not at all; `writes` as the commit body wants them.
    QCoro::Task<> commit(HttpClient &client, QString token, QJsonArray writes) const;

private:
    QString m_root;
    QString m_resourceRoot;
};

} // namespace kivo

#pragma once

#include "backend/firestore_rest.h"
#include "backend/firestore_values.h"
#include "backend/http_client.h"
#include "core/app_config.h"
#include "core/failures.h"

#include <QCoro/QCoroTask>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QStringList>

#include <memory>
#include <optional>

namespace kivo {

class AccountsClient;

// A failure of the document database in the SDK's form "[code] message", with the
// database's status in the SDK's spelling ("permission-denied", "not-found",
// "failed-precondition", ...); "unavailable" when no answer came.
class DatabaseFailure : public Failure {
public:
    DatabaseFailure(QString code, QString message, int httpStatus = 0)
        : m_code(std::move(code)), m_message(std::move(message)), m_httpStatus(httpStatus) { cache(); }
    QString code() const { return m_code; }
    QString message() const { return m_message; }
    int httpStatus() const { return m_httpStatus; }
    QString text() const override { return QStringLiteral("[%1] %2").arg(m_code, m_message); }

    static DatabaseFailure fromHttp(const HttpFailure &f);

private:
    QString m_code;
    QString m_message;
    int m_httpStatus;
};

// One write of a commit.
class DocumentWrite {
public:
    // Replaces the whole document (creating it when missing) with `fields`.
    static DocumentWrite set(QStringList path, QJsonObject fields = {});
    // Changes the given fields of a document that must exist.
    static DocumentWrite update(QStringList path, QJsonObject fields = {});

    // The field becomes the server's time of the commit.
    DocumentWrite &serverTimestamp(const QString &field);
    // The field grows by `by` on the server, atomically (a missing field counts as 0).
    DocumentWrite &increment(const QString &field, qint64 by);

    QJsonObject toJson(const FirestoreRest &rest) const;

private:
    enum class Kind { Set, Update };
    Kind m_kind = Kind::Set;
    QStringList m_path;
    QJsonObject m_fields;
    QJsonArray m_transforms;
};

// The document operations the app makes as the signed-in user of the accounts client
// (in place of the database SDK): read one document, masked update, delete, and a
// commit of several writes at once. Requests carry the current user's ID token; a
// refused token (401) is refreshed and the request made once more.
class DocumentDatabase : public QObject {
    Q_OBJECT
public:
    DocumentDatabase(const AppConfig &config, AccountsClient *accounts, QObject *parent = nullptr);
    ~DocumentDatabase() override;

    // The document, or nothing when it does not exist.
    QCoro::Task<std::optional<fs::Document>> get(QStringList path);
    // Changes only `fields`; fails with "not-found" when the document does not exist.
    QCoro::Task<> update(QStringList path, QJsonObject fields);
    QCoro::Task<> remove(QStringList path);
    // All writes together or none.
    QCoro::Task<> commit(QList<DocumentWrite> writes);

    const FirestoreRest &rest() const { return m_rest; }

private:
    enum class Op { Get, Update, Remove, Commit };
    QCoro::Task<std::optional<fs::Document>> run(Op op, QStringList path, QJsonObject fields, QJsonArray writes);
    QCoro::Task<std::optional<fs::Document>> once(Op op, QStringList path, QJsonObject fields, QJsonArray writes,
                                                  QString token);
    QCoro::Task<QString> token(bool force);

    FirestoreRest m_rest;
    AccountsClient *m_accounts;
    std::unique_ptr<HttpClient> m_http;
};

} // namespace kivo

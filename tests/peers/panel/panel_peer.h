#pragma once

#include <QAbstractHttpServer>
#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <optional>

namespace kivo::test {

// A Marzban-compatible panel over HTTPS on 127.0.0.1, with a throw-away CA made at
// start. It answers as the real panel's REST API does:
//   POST /api/admin/token (form username, password) -> {"access_token", "token_type": "bearer"}
//   GET /api/user/{name}, PUT /api/user/{name}, POST /api/user, POST /api/user/{name}/reset
// 401 {"detail": "Not authenticated"} without a bearer token and "Could not validate
// credentials" for a token it does not know (or no longer knows); 404 {"detail": "User
// not found"}; 409 {"detail": "User already exists"}; 422 for a body it cannot take, in
// Marzban 0.7's form {"detail": {"<field>": "<message>"}}.
// In PUT, "status" (active, disabled, on_hold) is taken as given, then "data_limit"
// (null or absent: the limit stays; 0: none) sets an account that is neither "expired"
// nor "disabled" to "active" or, with a limit at or below the used traffic, "limited";
// "expire" (seconds since the epoch; 0: none) sets an active or expired account to
// active or expired. So a PUT without "status" never revives a disabled or expired
// account, and one with "status": "active" answers "active" even where the expiry has
// passed. Creation reads 0 and null as no limit. As the panel's periodic review does, an
// "active" account at its limit turns "limited" and one whose expiry has passed
// "expired" (here before every request and every look at the accounts).
class PanelPeer : public QAbstractHttpServer {
    Q_OBJECT
public:
    struct Request {
        QByteArray method;
        QString path;
        QByteArray authorization; // the raw header, empty when absent
        QByteArray contentType;
        QByteArray body;
        QJsonValue json() const;
    };
    struct Answer {
        int status = 200;
        QByteArray body;
        QByteArray contentType = "application/json";
        QList<QPair<QByteArray, QByteArray>> headers = {}; // further headers ("Location", ...)
        bool trickle = false;                         // the body one byte a second
        // Only the body's first `cutAfter` bytes are sent before the connection closes,
        // while the head announces all of it (a connection that breaks mid-answer); < 0: all.
        qsizetype cutAfter = -1;
    };

    // What the panel presents, signed by its CA: a certificate for 127.0.0.1 and
    // localhost, the same whose validity ended yesterday, or one for another host.
    enum class Certificate { Valid, Expired, Foreign };
    Q_ENUM(Certificate)

    // The keys' algorithm: EC P-256 or RSA 2048. Wine's ECDSA check refuses a valid
    // signature whose r or s is shorter than the curve (about one in a hundred), so the
    // tests under Wine take RSA.
    enum class Keys { Ec, Rsa };

    PanelPeer();
    ~PanelPeer() override;

    // For the next start.
    void setKeys(Keys keys) { m_keys = keys; }

    // Makes the CA, another CA and the server certificate, and listens.
    bool start(QString *error = nullptr, Certificate certificate = Certificate::Valid);
    quint16 port() const { return m_port; }
    // "https://127.0.0.1:<port>"
    QString baseUrl() const;
    // The throw-away CA, PEM: trust it to reach the panel.
    QString caFile() const;
    // A second throw-away CA, PEM, that issued nothing this panel presents.
    QString otherCaFile() const;
    // The certificate the panel presents, PEM.
    QString certificateFile() const;
    // base64 SHA-256 of the server certificate's public key (SubjectPublicKeyInfo),
    // as openssl computes it.
    QString serverKeyPin() const { return m_pin; }

    // Admins and their tokens.
    void addAdmin(const QString &username, const QString &password) { m_admins.insert(username, password); }
    // A new valid admin token, as /api/admin/token would issue.
    QString issueToken();
    void acceptToken(const QString &token) { m_tokens.insert(token); }
    // Every token issued so far becomes stale (401), as after a panel secret change.
    void revokeTokens() { m_tokens.clear(); }

    // Inbound tags the panel has; a creation naming another one is refused (422).
    void setInbounds(const QStringList &tags) { m_inbounds = tags; }
    // Links the panel gives each account; "{uuid}" and "{username}" are filled in.
    // Default: one VLESS REALITY link per inbound of the account.
    void setLinkTemplates(const QStringList &templates) { m_linkTemplates = templates; }

    // Accounts, in the panel's response form.
    void putUser(const QString &username, const QJsonValue &dataLimit, const QString &status, qint64 usedTraffic);
    // The account's expiry in seconds since the epoch; nothing: none.
    void setExpire(const QString &username, std::optional<qint64> expire);
    std::optional<QJsonObject> user(const QString &username) const;
    void setUsedTraffic(const QString &username, qint64 bytes);
    void clearUsers() { m_users.clear(); }

    // The next `times` requests to `method` `path` (every later one for times < 0) get this answer.
    void script(const QByteArray &method, const QString &path, const Answer &answer, int times = 1);
    void clearScripts() { m_scripts.clear(); }

    // From now on each answer is kept back, the request taken as it came (its changes
    // made, itself recorded), until releaseAnswers() sends those kept, in the order their
    // requests came, and ends the holding: a slow panel, without a clock.
    void holdAnswers() { m_holding = true; }
    void releaseAnswers();

    const QList<Request> &requests() const { return m_requests; }
    // Requests other than the token endpoint, as "METHOD path".
    QStringList requestLines() const;
    void clearRequests() { m_requests.clear(); }

protected:
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override;
    void missingHandler(const QHttpServerRequest &request, QTcpSocket *socket) override;

private:
    struct Account {
        QString username;
        QString uuid;
        QJsonValue dataLimit; // null: no limit
        QString status = QStringLiteral("active");
        qint64 usedTraffic = 0;
        QStringList inbounds;
        QString createdAt;
        std::optional<qint64> expire; // seconds since the epoch
    };
    struct Held {
        QPointer<QTcpSocket> socket;
        Answer answer;
    };
    struct Scripted {
        QByteArray method;
        QString path;
        Answer answer;
        int times;
    };

    static void writeRaw(QTcpSocket *socket, const Answer &answer);
    Answer route(const QByteArray &method, const QString &path, const QByteArray &authorization,
                 const QByteArray &contentType, const QByteArray &body);
    Answer tokenEndpoint(const QByteArray &body);
    Answer createUser(const QByteArray &body);
    Answer modifyUser(Account &account, const QByteArray &body);
    QJsonObject response(const Account &account) const;
    // The panel's review of an account: an expiry that has passed ends an active one.
    static Account reviewed(Account account);
    void review();

    std::unique_ptr<QTemporaryDir> m_dir;
    Keys m_keys = Keys::Ec;
    quint16 m_port = 0;
    QString m_pin;
    QHash<QString, QString> m_admins;
    QSet<QString> m_tokens;
    QStringList m_inbounds{QStringLiteral("VLESS TCP REALITY")};
    QStringList m_linkTemplates;
    QMap<QString, Account> m_users;
    QList<Scripted> m_scripts;
    QList<Request> m_requests;
    bool m_holding = false;
    QList<Held> m_held;
};

} // namespace kivo::test

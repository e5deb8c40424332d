#pragma once

#include <QByteArray>
#include <QHash>
#include <QHttpServer>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <chrono>
#include <memory>

namespace kivo::test {

// A stand-in for the backend's callable cloud functions, speaking the callable
// protocol: POST {"data": ...} with "Content-Type: application/json" in, {"result": ...}
// or {"error": {"status", "message"}} out. A bearer token that it does not know is
// refused with 401 UNAUTHENTICATED before any function runs; functions other than
// "getPublicConfig" also refuse calls without a token. Each of the six functions
// has a default answer with just enough state; tests script other answers.
class FunctionsPeer : public QObject {
    Q_OBJECT
public:
    struct Answer {
        int status = 200;
        QByteArray body;
        QByteArray contentType = "application/json";
    };
    struct Call {
        QString name;
        QByteArray authorization; // the raw header, empty when absent
        QJsonValue data;
        QByteArray body;
        QByteArray contentType;
    };

    FunctionsPeer();
    ~FunctionsPeer() override;

    bool start();
    quint16 port() const { return m_port; }
    QString baseUrl() const;

    void acceptToken(const QString &token) { m_tokens.insert(token); }
    void acceptAnyToken(bool on) { m_acceptAny = on; }

    // The next `times` calls of `name` (every later call for times < 0) get this answer.
    void script(const QString &name, const Answer &answer, int times = -1);
    void scriptResult(const QString &name, const QJsonValue &result, int times = -1);
    void scriptError(const QString &name, int httpStatus, const QString &status, const QString &message, int times = -1);
    void clearScripts() { m_scripts.clear(); }

    // The default answer of "getPublicConfig".
    void setPublicConfig(const QJsonObject &config) { m_publicConfig = config; }
    void markPaid(const QString &transactionId) { m_paid.insert(transactionId); }
    // Every later answer of `name` leaves this long after its request came in (zero: at once).
    void setAnswerDelay(const QString &name, std::chrono::milliseconds delay) { m_delays.insert(name, delay); }
    // Requests of `name` that came in and have not been answered yet.
    int pending(const QString &name) const { return m_pending.value(name); }

    const QList<Call> &calls() const { return m_calls; }
    QList<Call> callsOf(const QString &name) const;
    void clearCalls() { m_calls.clear(); }

private:
    struct Scripted {
        Answer answer;
        int times;
    };
    Answer handle(const QString &name, const QByteArray &method, const QByteArray &authorization,
                  const QByteArray &contentType, const QByteArray &body);
    Answer run(const QString &name, const QJsonValue &data);

    std::unique_ptr<QHttpServer> m_server;
    quint16 m_port = 0;
    QSet<QString> m_tokens;
    bool m_acceptAny = false;
    QHash<QString, QList<Scripted>> m_scripts;
    QJsonObject m_publicConfig;
    QSet<QString> m_created;
    QSet<QString> m_paid;
    int m_nextTransaction = 1;
    QList<Call> m_calls;
    QHash<QString, std::chrono::milliseconds> m_delays;
    QHash<QString, int> m_pending;
};

// {"error": {"status": status, "message": message}}
FunctionsPeer::Answer callableError(int httpStatus, const QString &status, const QString &message);

} // namespace kivo::test

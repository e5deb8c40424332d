#pragma once

#include <QByteArray>
#include <QString>

#include <exception>
#include <string>

namespace kivo {

// Base of the app's own failures; what() is the UTF-8 of text().
class Failure : public std::exception {
public:
    const char *what() const noexcept override { return m_what.c_str(); }
    virtual QString text() const = 0;

protected:
    void cache() { m_what = text().toStdString(); }

private:
    std::string m_what;
};

// A failure the app raises itself; shown as "Exception: " + message.
class AppException : public Failure {
public:
    explicit AppException(QString message) : m_message(std::move(message)) { cache(); }
    QString message() const { return m_message; }
    QString text() const override { return QStringLiteral("Exception: ") + m_message; }

private:
    QString m_message;
};

// A failure of the accounts client, in the authentication SDK's form "[code] message".
class AuthFailure : public Failure {
public:
    AuthFailure(QString code, QString message) : m_code(std::move(code)), m_message(std::move(message)) { cache(); }
    QString code() const { return m_code; }
    QString message() const { return m_message; }
    QString text() const override { return QStringLiteral("[%1] %2").arg(m_code, m_message); }

private:
    QString m_code;
    QString m_message;
};

// A failed HTTP exchange; keeps what kind of failure it was.
class HttpFailure : public Failure {
public:
    enum class Kind { ConnectionTimeout, SendTimeout, ReceiveTimeout, ConnectionError, BadResponse, Cancelled };

    HttpFailure(Kind kind, QString message, int status = 0, QByteArray body = {})
        : m_kind(kind), m_message(std::move(message)), m_status(status), m_body(std::move(body)) { cache(); }

    Kind kind() const { return m_kind; }
    int status() const { return m_status; }
    QByteArray body() const { return m_body; }
    QString message() const { return m_message; }
    bool hasResponse() const { return m_kind == Kind::BadResponse; }
    QString text() const override { return m_message; }

private:
    Kind m_kind;
    QString m_message;
    int m_status;
    QByteArray m_body;
};

// The text form of any caught exception, as the error texts of the app show it.
inline QString errorText(const std::exception &e)
{
    if (auto f = dynamic_cast<const Failure *>(&e))
        return f->text();
    return QString::fromUtf8(e.what());
}

} // namespace kivo

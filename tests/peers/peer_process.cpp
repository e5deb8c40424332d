#include "peers/peer_process.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

namespace kivo::test {

quint16 freeLoopbackPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

bool waitForPort(quint16 port, std::chrono::milliseconds timeout, const QProcess *mustStayUp)
{
    QDeadlineTimer deadline(timeout);
    while (!deadline.hasExpired()) {
        QTcpSocket s;
        s.setProxy(QNetworkProxy::NoProxy);
        s.connectToHost(QHostAddress::LocalHost, port);
        if (s.waitForConnected(200))
            return true;
        if (mustStayUp && mustStayUp->state() == QProcess::NotRunning)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(100);
    }
    return false;
}

QJsonValue SyncAnswer::json() const
{
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    if (doc.isObject())
        return doc.object();
    if (doc.isArray())
        return doc.array();
    return {};
}

SyncAnswer httpSync(const QByteArray &method, const QUrl &url, const QByteArray &body,
                    const QList<QPair<QByteArray, QByteArray>> &headers)
{
    QNetworkAccessManager nam;
    nam.setProxy(QNetworkProxy::NoProxy);
    QNetworkRequest req(url);
    bool hasType = false;
    for (const auto &h : headers) {
        req.setRawHeader(h.first, h.second);
        hasType = hasType || h.first.compare("Content-Type", Qt::CaseInsensitive) == 0;
    }
    if (!body.isEmpty() && !hasType)
        req.setRawHeader("Content-Type", "application/json");
    req.setTransferTimeout(30000);
    QNetworkReply *reply = nam.sendCustomRequest(req, method, body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    SyncAnswer a;
    a.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    a.body = reply->readAll();
    reply->deleteLater();
    return a;
}

bool PeerProcess::start(const QString &program, const QStringList &args, const QProcessEnvironment &env, quint16 port,
                        std::chrono::milliseconds timeout, QString *error)
{
    stop();
    m_process = std::make_unique<QProcess>();
    m_process->setProcessEnvironment(env);
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    // A file, not a pipe: a chatty peer must never block on a full pipe.
    m_log = std::make_unique<QTemporaryFile>();
    if (m_log->open())
        m_process->setStandardOutputFile(m_log->fileName());
    m_process->start(program, args);
    if (!m_process->waitForStarted(10000)) {
        if (error)
            *error = QStringLiteral("%1 did not start: %2").arg(program, m_process->errorString());
        return false;
    }
    if (!waitForPort(port, timeout, m_process.get())) {
        if (error)
            *error = QStringLiteral("%1 did not open port %2:\n%3")
                         .arg(program)
                         .arg(port)
                         .arg(QString::fromUtf8(output().right(4000)));
        stop();
        return false;
    }
    return true;
}

void PeerProcess::stop()
{
    if (!m_process)
        return;
    if (m_process->state() != QProcess::NotRunning) {
        m_process->terminate();
        if (!m_process->waitForFinished(15000)) {
            m_process->kill();
            m_process->waitForFinished(5000);
        }
    }
    m_process.reset();
}

QByteArray PeerProcess::output() const
{
    if (!m_log)
        return {};
    QFile f(m_log->fileName());
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

} // namespace kivo::test

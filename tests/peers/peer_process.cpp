/*
 * Starts, waits for and stops helper processes that tests talk to over loopback, and makes
 * blocking HTTP calls to them. A peer runs either owned, as a PeerProcess whose merged output goes
 * to a temporary file, or detached, through posix_spawn in a session of its own. A detached peer
 * is known by its pid together with its start time from /proc, so stopDetachedPeer signals it only
 * while that pair still matches. On a PeerProcess, begin starts the program and waitReady then
 * polls its port; start does both, and stop ends it. httpSync runs a local event loop until the
 * reply has finished.
 */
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

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <vector>

namespace kivo::test {

// Port 0 lets the system pick a free port; the probe releases it on return, so the caller binds it
// afterwards. Returns 0 if listening fails.
quint16 freeLoopbackPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

// Each round uses a fresh socket: up to 200 ms to connect, up to 50 ms of events, then 100 ms of
// sleep.
bool waitForPort(quint16 port, std::chrono::milliseconds timeout, const QProcess *mustStayUp)
{
    QDeadlineTimer deadline(timeout);
    while (!deadline.hasExpired()) {
        QTcpSocket s;
        s.setProxy(QNetworkProxy::NoProxy);
        s.connectToHost(QHostAddress::LocalHost, port);
        if (s.waitForConnected(200))
            return true;
        // A peer that has exited fails the wait at once instead of running out the timeout.
        if (mustStayUp && mustStayUp->state() == QProcess::NotRunning)
            return false;
        // Handling events lets objects in this thread keep serving while the wait goes on.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(100);
    }
    return false;
}

qint64 startDetachedPeer(const QString &program, const QStringList &args, const QProcessEnvironment &env,
                         const QString &logFile, QString *error)
{
    // The byte arrays stay alive in vectors and are not resized after their pointers are taken, so
    // argv and envp stay valid through posix_spawn; argv[0] is the program itself.
    std::vector<QByteArray> argBytes{program.toLocal8Bit()};
    for (const QString &a : args)
        argBytes.push_back(a.toLocal8Bit());
    std::vector<QByteArray> envBytes;
    for (const QString &e : env.toStringList())
        envBytes.push_back(e.toLocal8Bit());
    std::vector<char *> argv, envp;
    for (QByteArray &a : argBytes)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (QByteArray &e : envBytes)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    // The child gets /dev/null as stdin, the truncated log as stdout, and a copy of stdout as
    // stderr.
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    const QByteArray log = logFile.toLocal8Bit();
    posix_spawn_file_actions_addopen(&files, 1, log.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    // Nothing else of the starter's: an inherited pipe of the test runner would keep it waiting.
    posix_spawn_file_actions_addclosefrom_np(&files, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own session and process group: stopping it ends whatever it started too.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    // posix_spawn returns an errno value rather than setting errno, hence strerror(rc).
    const int rc = posix_spawn(&pid, argv[0], &files, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&files);
    if (rc != 0) {
        if (error)
            *error = QStringLiteral("%1 did not start: %2").arg(program, QString::fromLocal8Bit(std::strerror(rc)));
        return 0;
    }
    return pid;
}

qint64 processStartTime(qint64 pid)
{
    if (pid <= 0)
        return 0;
    // A child that ended is reaped here, so that it does not linger as a zombie.
    waitpid(pid_t(pid), nullptr, WNOHANG);
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    // The command name in parentheses may hold blanks: the fields after it count from its end.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    // Field 3 is the state, field 22 the start time.
    if (fields.size() < 20 || fields.at(0) == "Z" || fields.at(0) == "X")
        return 0;
    // The start time is in clock ticks since boot; it tells the peer apart from a later process
    // that reuses its pid.
    return fields.at(19).toLongLong();
}

void stopDetachedPeer(qint64 pid, qint64 startTime, std::chrono::milliseconds grace)
{
    // A start time of 0 means nothing was recorded, or the peer is already gone.
    if (startTime == 0 || processStartTime(pid) != startTime)
        return;
    // The group is the session the peer leads (see startDetachedPeer).
    ::kill(-pid_t(pid), SIGTERM);
    QDeadlineTimer deadline(grace);
    while (processStartTime(pid) == startTime && !deadline.hasExpired())
        QThread::msleep(50);
    ::kill(-pid_t(pid), SIGKILL);
    QDeadlineTimer killed(std::chrono::seconds(5));
    while (processStartTime(pid) == startTime && !killed.hasExpired())
        QThread::msleep(20);
}

QJsonValue SyncAnswer::json() const
{
    // An empty or invalid body, or a bare scalar, gives an undefined value.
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
    // JSON becomes the content type only when there is a body and the caller named no type.
    if (!body.isEmpty() && !hasType)
        req.setRawHeader("Content-Type", "application/json");
    req.setTransferTimeout(30000);
    QNetworkReply *reply = nam.sendCustomRequest(req, method, body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    SyncAnswer a;
    // The status stays 0 when no HTTP response came, for example after a connection error or the
    // 30-second transfer timeout.
    a.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    a.body = reply->readAll();
    reply->deleteLater();
    return a;
}

bool PeerProcess::start(const QString &program, const QStringList &args, const QProcessEnvironment &env, quint16 port,
                        std::chrono::milliseconds timeout, QString *error)
{
    return begin(program, args, env, error) && waitReady(port, timeout, error);
}

bool PeerProcess::begin(const QString &program, const QStringList &args, const QProcessEnvironment &env, QString *error)
{
    // Starting again first stops any earlier process.
    stop();
    m_process = std::make_unique<QProcess>();
    m_process->setProcessEnvironment(env);
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    // A file, not a pipe: a chatty peer must never block on a full pipe.
    m_log = std::make_unique<QTemporaryFile>();
    // If the log cannot be opened, output() returns nothing for this run.
    if (m_log->open())
        m_process->setStandardOutputFile(m_log->fileName());
    m_process->start(program, args);
    if (!m_process->waitForStarted(10000)) {
        if (error)
            *error = QStringLiteral("%1 did not start: %2").arg(program, m_process->errorString());
        return false;
    }
    return true;
}

bool PeerProcess::waitReady(quint16 port, std::chrono::milliseconds timeout, QString *error)
{
    if (!m_process)
        return false;
    // The error carries the last 4000 bytes of the log, and stop() leaves no half-started peer
    // behind.
    if (!waitForPort(port, timeout, m_process.get())) {
        if (error)
            *error = QStringLiteral("%1 did not open port %2:\n%3")
                         .arg(m_process->program())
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
        // SIGTERM first, with 15 s to finish, then a kill.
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
    // The file is reopened by name, so it reads what the peer has written so far, even while it is
    // still running.
    QFile f(m_log->fileName());
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

} // namespace kivo::test

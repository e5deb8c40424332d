#include "app/single_instance.h"

#include "backend/http_client.h"
#include "core/failures.h"
#include "core/log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTimer>

#ifndef Q_OS_WIN
#include <unistd.h>
#endif

namespace kivo {

using namespace std::chrono_literals;

namespace {

constexpr qsizetype kMaxHead = 8 * 1024;
constexpr auto kReadLimit = 5s;
constexpr int kSecretBytes = 32;

QByteArray randomHex(int bytes)
{
    QByteArray raw(bytes, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(raw.data()), bytes / 4);
    return raw.toHex();
}

QByteArray proofFor(const QByteArray &secret, const QByteArray &challenge)
{
    return QMessageAuthenticationCode::hash(challenge, secret, QCryptographicHash::Sha256).toHex();
}

// Equal contents, in a time that does not depend on where they first differ: an answer
// compared byte by byte up to its first wrong byte would tell a guesser how far it got.
bool sameProof(const QByteArray &a, const QByteArray &b)
{
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// The value of `name` in a request or answer head, empty when absent.
QByteArray headerValue(const QByteArray &head, const QByteArray &name)
{
    const QList<QByteArray> lines = head.split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().compare(name, Qt::CaseInsensitive) == 0)
            return line.mid(colon + 1).trimmed();
    }
    return {};
}

// The secret of this user's first instance, or nothing when the file is missing, not
// ours, or readable by others (then anyone could have written or read it).
QByteArray readSecret(const QString &path)
{
    const QFileInfo info(path);
    if (!info.isFile())
        return {};
#ifndef Q_OS_WIN
    const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ReadOther |
                                            QFileDevice::WriteOther;
    if (info.ownerId() != ::geteuid() || (info.permissions() & others))
        return {};
#endif
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.read(4 * kSecretBytes).trimmed();
}

} // namespace

SingleInstance::SingleInstance(quint16 port, QString secretFile, QObject *parent)
    : QTcpServer(parent), m_port(port), m_secretFile(secretFile.isEmpty() ? defaultSecretFile() : std::move(secretFile)),
      m_lock(m_secretFile + QStringLiteral(".lock"))
{
    connect(this, &QTcpServer::pendingConnectionAvailable, this, [this] {
        while (QTcpSocket *socket = nextPendingConnection()) {
            // Every connection held open costs a descriptor: past a few, a flood of them
            // would starve the rest of the program.
            if (m_open >= kMaxConnections) {
                socket->abort();
                socket->deleteLater();
                continue;
            }
            serve(socket);
        }
    });
}

SingleInstance::~SingleInstance()
{
    // The secret is left for the next first instance to replace, unless it is still ours.
    if (!m_secret.isEmpty() && readSecret(m_secretFile) == m_secret)
        QFile::remove(m_secretFile);
}

QString SingleInstance::defaultSecretFile()
{
    QString dir;
#ifndef Q_OS_WIN
    // Per user and session, and only the user's own (the runtime folder is mode 0700).
    dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
#endif
    // Windows keeps a user's local application data to that user; so does a home folder
    // where there is no usable runtime folder.
    if (dir.isEmpty())
        dir = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    return dir + QStringLiteral("/kivo_vpn-instance");
}

QCoro::Task<SingleInstance::Outcome> SingleInstance::ensure()
{
    QDir().mkpath(QFileInfo(m_lock.path()).absolutePath());
    QString lockError;
    const InstanceLock::Result locked = m_lock.tryLock(&lockError);
    if (locked != InstanceLock::Result::taken) {
        // "No answer in time" is not "held by another program": the lock says that this
        // user's instance runs, and a second one would take its proxy and its engine.
        const QString lock = locked == InstanceLock::Result::heldElsewhere
                                 ? QStringLiteral("another instance holds %1").arg(m_lock.path())
                                 : QStringLiteral("%1 cannot be taken: %2").arg(m_lock.path(), lockError);
        const QString reason = co_await askHolder();
        if (reason.isEmpty())
            co_return Outcome::HandedOver;
        Log::line(QStringLiteral("Main: Kivo VPN is already running for this user (%1) but did not take the request (%2); "
                                 "this start ends")
                      .arg(lock, reason));
        co_return Outcome::AlreadyRunning;
    }

    if (listen(QHostAddress(QHostAddress::LocalHost), m_port)) {
        writeSecret();
        co_return Outcome::First;
    }

    const QString reason = co_await askHolder();
    if (reason.isEmpty())
        co_return Outcome::HandedOver;
    Log::line(QStringLiteral("Main: port %1 is held by another program (%2); starting without the single-instance listener")
                  .arg(m_port)
                  .arg(reason));
    co_return Outcome::PortTaken;
}

QCoro::Task<QString> SingleInstance::askHolder()
{
    try {
        if (co_await holderIsOurs())
            co_return QString();
        co_return QStringLiteral("its answer is not this user's instance's");
    } catch (const std::exception &e) {
        co_return errorText(e);
    }
}

QCoro::Task<bool> SingleInstance::holderIsOurs()
{
    // Whoever holds the port gets one request; only an answer that carries the proof
    // counts.
    HttpClientSettings settings;
    settings.connectTimeout = 1s;
    settings.receiveTimeout = 5s;
    settings.totalTimeout = 6s;
    settings.maxAnswerBytes = 64 * 1024;
    auto client = makeHttpClient(settings, this);
    const QByteArray challenge = randomHex(kSecretBytes);
    const QList<QPair<QByteArray, QByteArray>> headers{{QByteArray(kChallengeHeader), challenge}};
    const HttpResponse answer = co_await client->get(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(m_port)), headers);
    const QByteArray secret = readSecret(m_secretFile);
    const QByteArray proof = answer.header(kProofHeader);
    co_return !secret.isEmpty() && !proof.isEmpty() && sameProof(proof, proofFor(secret, challenge));
}

void SingleInstance::writeSecret()
{
    m_secret = randomHex(kSecretBytes);
    QDir().mkpath(QFileInfo(m_secretFile).absolutePath());
    QSaveFile f(m_secretFile);
    // Owner-only before a byte of the secret is written.
    const bool written = f.open(QIODevice::WriteOnly) &&
                         f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) &&
                         f.write(m_secret) == m_secret.size() && f.commit();
    if (!written) {
        Log::line(QStringLiteral("Main: the single-instance secret could not be written: a second start will not hand over"));
        m_secret.clear();
    }
}

void SingleInstance::serve(QTcpSocket *socket)
{
    // A peer that never finishes its request, or sends more than a request head, is
    // dropped without an answer and without showing the window. One request per
    // connection is answered.
    ++m_open;
    connect(socket, &QObject::destroyed, this, [this] { --m_open; });
    auto *timer = new QTimer(socket);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, socket, &QTcpSocket::abort);
    timer->start(kReadLimit);
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    auto head = std::make_shared<QByteArray>();
    auto answered = std::make_shared<bool>(false);
    connect(socket, &QTcpSocket::readyRead, this, [this, socket, timer, head, answered] {
        if (*answered) {
            socket->readAll();
            return;
        }
        head->append(socket->readAll());
        if (!head->contains("\r\n\r\n")) {
            if (head->size() > kMaxHead)
                socket->abort();
            return;
        }
        *answered = true;
        Log::line(QStringLiteral("Main: another instance asked for the window"));
        if (showWindow)
            showWindow();
        Q_EMIT showRequested();
        QByteArray answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n";
        const QByteArray challenge = headerValue(head->left(head->indexOf("\r\n\r\n")), kChallengeHeader);
        if (!challenge.isEmpty() && !m_secret.isEmpty())
            answer += QByteArray(kProofHeader) + ": " + proofFor(m_secret, challenge) + "\r\n";
        // The asking side closes once it has the answer, so that the wait after a closed
        // connection stays with it and not with this port; one that does not is cut off.
        socket->write(answer + "\r\n");
        timer->start(kReadLimit);
        head->clear();
    });
}

} // namespace kivo

// The Linux settings store: the map encrypted with AES-256-GCM; the key lives in the
// desktop's Secret Service, or, where none answers, in a file only the user can read.
#include "platform/linux/aes_gcm.h"
#include "platform/encrypted_file_store.h"
#include "platform/session_bus.h"

#include "core/async.h"
#include "core/failures.h"
#include "core/log.h"

#include <QCoro/QCoroSignal>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSaveFile>

#include <qt6keychain/keychain.h>

namespace kivo {
namespace {

const QString kKeychainService = QStringLiteral("kivo_vpn");
const QString kKeychainKey = QStringLiteral("settings-key");
// A keyring that waits for an unlock prompt nobody answers must not hang start-up.
constexpr std::chrono::milliseconds kKeychainTimeout{10000};

// The session bus, asked for without D-Bus' autolaunch (which would start a bus daemon
// that outlives the program); not connected where none can be reached.
QDBusConnection sessionBus()
{
    if (!sessionBusReachable())
        return QDBusConnection(QStringLiteral("kivo-no-session-bus"));
    return QDBusConnection::sessionBus();
}

bool secretServiceAnswers()
{
    // Asking for the owner first: a keychain call with nobody on the bus can hang for
    // tens of seconds waiting for D-Bus activation.
    QDBusConnection bus = sessionBus();
    if (!bus.isConnected() || !bus.interface())
        return false;
    return bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets")).value();
}

class KeyringProtector : public BlobProtector {
public:
    explicit KeyringProtector(QString keyFile) : m_keyFile(std::move(keyFile)) {}

    QCoro::Task<QByteArray> protect(QByteArray plain) override
    {
        const QByteArray key = co_await ensureKey();
        co_return aesgcm::seal(key, plain);
    }

    QCoro::Task<QByteArray> unprotect(QByteArray blob) override
    {
        if (blob.size() < aesgcm::kNonceSize + aesgcm::kTagSize)
            throw AppException(QStringLiteral("the settings file is cut short"));
        if (m_key.isEmpty()) {
            const Keys keys = co_await findKeys();
            for (const QByteArray &key : {keys.keyring, keys.file}) {
                if (!key.isEmpty() && aesgcm::open(key, blob)) {
                    if (key == keys.file && key != keys.keyring)
                        logFileOnly();
                    m_key = key;
                    break;
                }
            }
            if (m_key.isEmpty()) {
                // No key at all, and the keyring that may hold it did not answer: the file
                // may open later.
                if (keys.keyring.isEmpty() && keys.file.isEmpty() && !keys.keyringAnswered)
                    throw KeyUnavailable(keys.whyNoKeyring);
                if (keys.keyring.isEmpty() && keys.file.isEmpty())
                    throw AppException(QStringLiteral("the settings key is missing"));
                throw AppException(QStringLiteral("the settings cannot be decrypted with this user's key"));
            }
        }
        auto plain = aesgcm::open(m_key, blob);
        if (!plain)
            throw AppException(QStringLiteral("the settings cannot be decrypted with this user's key"));
        co_return *plain;
    }

private:
    struct Keys {
        QByteArray keyring;
        QByteArray file;
        bool keyringAnswered = false; // the keyring said whether it holds a key
        QString whyNoKeyring;
    };

    // The keys the keyring and the key file hold, each empty where none is.
    QCoro::Task<Keys> findKeys()
    {
        Keys keys;
        if (!secretServiceAnswers()) {
            keys.whyNoKeyring = QStringLiteral("no Secret Service on the session bus");
        } else {
            // The job deletes itself once it has finished, also after we stopped waiting:
            // the keyring's late answer must find it.
            QPointer<QKeychain::ReadPasswordJob> job = new QKeychain::ReadPasswordJob(kKeychainService);
            job->setKey(kKeychainKey);
            job->start();
            const bool done = (co_await owned(&m_life, qCoro(job.data(), &QKeychain::Job::finished, kKeychainTimeout))).has_value() && job;
            if (!done) {
                keys.whyNoKeyring = QStringLiteral("the Secret Service did not answer within %1 s").arg(kKeychainTimeout.count() / 1000);
            } else if (job->error() == QKeychain::NoError) {
                keys.keyringAnswered = true;
                if (job->binaryData().size() == aesgcm::kKeySize)
                    keys.keyring = job->binaryData();
            } else if (job->error() == QKeychain::EntryNotFound) {
                keys.keyringAnswered = true;
            } else {
                keys.whyNoKeyring = QStringLiteral("the Secret Service refused the key (%1)").arg(job->errorString());
            }
        }
        QFile f(m_keyFile);
        if (f.open(QIODevice::ReadOnly)) {
            const QByteArray k = f.readAll();
            if (k.size() == aesgcm::kKeySize)
                keys.file = k;
        }
        co_return keys;
    }

    // The key to seal with: the one in use, else the keyring's, else the key file's, else
    // a new one. The store seals only where no file exists or its key is in use, so that
    // a new key never stands beside a file sealed with another.
    QCoro::Task<QByteArray> ensureKey()
    {
        if (!m_key.isEmpty())
            co_return std::as_const(m_key);
        const Keys keys = co_await findKeys();
        if (!keys.keyring.isEmpty()) {
            m_key = keys.keyring;
            co_return std::as_const(m_key);
        }
        if (!keys.file.isEmpty()) {
            logFileOnly();
            m_key = keys.file;
            co_return std::as_const(m_key);
        }

        const QByteArray fresh = aesgcm::randomBytes(aesgcm::kKeySize);
        if (keys.keyringAnswered) {
            QPointer<QKeychain::WritePasswordJob> job = new QKeychain::WritePasswordJob(kKeychainService);
            job->setKey(kKeychainKey);
            job->setBinaryData(fresh);
            job->start();
            const bool done = (co_await owned(&m_life, qCoro(job.data(), &QKeychain::Job::finished, kKeychainTimeout))).has_value() && job;
            if (done && job->error() == QKeychain::NoError) {
                m_key = fresh;
                co_return std::as_const(m_key);
            }
            Log::line(QStringLiteral("SettingsStore: the Secret Service refused the key (%1)")
                          .arg(done ? job->errorString() : QStringLiteral("no answer")));
        }
        writeKeyFile(fresh);
        logFileOnly();
        m_key = fresh;
        co_return std::as_const(m_key);
    }

    void writeKeyFile(const QByteArray &key)
    {
        QDir().mkpath(QFileInfo(m_keyFile).absolutePath());
        QSaveFile f(m_keyFile);
        if (!f.open(QIODevice::WriteOnly))
            throw AppException(QStringLiteral("cannot write the settings key: ") + f.errorString());
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        f.write(key);
        if (!f.commit())
            throw AppException(QStringLiteral("cannot write the settings key: ") + f.errorString());
    }

    void logFileOnly()
    {
        if (m_loggedFileOnly)
            return;
        m_loggedFileOnly = true;
        Log::line(QStringLiteral("SettingsStore: no Secret Service answers; the settings are protected by file permissions only"));
    }

    QString m_keyFile;
    QByteArray m_key;
    // Owns the keyring waits: a protector destroyed while the keyring has not answered
    // is never resumed.
    QObject m_life;
    bool m_loggedFileOnly = false;
};

} // namespace

std::unique_ptr<SettingsStore> createSettingsStore(const QString &dataDir, QObject *parent)
{
    QDir().mkpath(dataDir);
    QFile::setPermissions(dataDir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return std::make_unique<EncryptedFileStore>(dataDir + QStringLiteral("/settings.enc"),
                                                std::make_unique<KeyringProtector>(dataDir + QStringLiteral("/settings.key")),
                                                parent);
}

} // namespace kivo

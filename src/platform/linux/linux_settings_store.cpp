// The Linux settings store: the map encrypted with AES-256-GCM; the key lives in the
// desktop's Secret Service, or, where none answers, in a file only the user can read.
#include "platform/linux/aes_gcm.h"
#include "platform/encrypted_file_store.h"

#include "core/failures.h"
#include "core/log.h"

#include <QCoro/QCoroSignal>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QSaveFile>

#include <qt6keychain/keychain.h>

namespace kivo {
namespace {

const QString kKeychainService = QStringLiteral("kivo_vpn");
const QString kKeychainKey = QStringLiteral("settings-key");
// A keyring that waits for an unlock prompt nobody answers must not hang start-up.
constexpr std::chrono::milliseconds kKeychainTimeout{10000};

bool secretServiceAnswers()
{
    // Asking for the owner first: a keychain call with nobody on the bus can hang for
    // tens of seconds waiting for D-Bus activation.
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface())
        return false;
    return bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets")).value();
}

class KeyringProtector : public BlobProtector {
public:
    explicit KeyringProtector(QString keyFile) : m_keyFile(std::move(keyFile)) {}

    QCoro::Task<QByteArray> protect(QByteArray plain) override
    {
        const QByteArray key = co_await ensureKey(true);
        co_return aesgcm::seal(key, plain);
    }

    QCoro::Task<QByteArray> unprotect(QByteArray blob) override
    {
        const QByteArray key = co_await ensureKey(false);
        if (key.isEmpty())
            throw AppException(QStringLiteral("the settings key is missing"));
        auto plain = aesgcm::open(key, blob);
        if (!plain)
            throw AppException(QStringLiteral("the settings cannot be decrypted with this user's key"));
        co_return *plain;
    }

private:
    // The key from the keyring, else from the key file; a new one when `create` is set.
    QCoro::Task<QByteArray> ensureKey(bool create)
    {
        if (!m_key.isEmpty())
            co_return std::as_const(m_key);
        const bool keyring = secretServiceAnswers();
        if (keyring) {
            QKeychain::ReadPasswordJob job(kKeychainService);
            job.setAutoDelete(false);
            job.setKey(kKeychainKey);
            job.start();
            const bool done = (co_await qCoro(&job, &QKeychain::Job::finished, kKeychainTimeout)).has_value();
            if (done && job.error() == QKeychain::NoError && job.binaryData().size() == aesgcm::kKeySize) {
                m_key = job.binaryData();
                co_return std::as_const(m_key);
            }
        }
        if (QFile::exists(m_keyFile)) {
            QFile f(m_keyFile);
            if (f.open(QIODevice::ReadOnly)) {
                const QByteArray k = f.readAll();
                if (k.size() == aesgcm::kKeySize) {
                    logFileOnly();
                    m_key = k;
                    co_return std::as_const(m_key);
                }
            }
        }
        if (!create)
            co_return QByteArray();

        const QByteArray fresh = aesgcm::randomBytes(aesgcm::kKeySize);
        if (keyring) {
            QKeychain::WritePasswordJob job(kKeychainService);
            job.setAutoDelete(false);
            job.setKey(kKeychainKey);
            job.setBinaryData(fresh);
            job.start();
            const bool done = (co_await qCoro(&job, &QKeychain::Job::finished, kKeychainTimeout)).has_value();
            if (done && job.error() == QKeychain::NoError) {
                m_key = fresh;
                co_return std::as_const(m_key);
            }
            Log::line(QStringLiteral("SettingsStore: the Secret Service refused the key (%1)").arg(job.errorString()));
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

// The Windows settings store: the JSON map protected with the user's DPAPI key, in the
// application-support folder.
#include "platform/encrypted_file_store.h"
#include "platform/windows/native/dpapi.h"

#include "core/failures.h"

#include <QDir>

namespace kivo {
namespace {

// Byte-for-byte copies between Qt byte arrays and the DPAPI helper's byte container, in both
// directions.
dpapi::Bytes toBytes(const QByteArray &b)
{
    return dpapi::Bytes(b.begin(), b.end());
}

QByteArray fromBytes(const dpapi::Bytes &b)
{
    // The size is cast to qsizetype, the length type QByteArray takes.
    return QByteArray(reinterpret_cast<const char *>(b.data()), qsizetype(b.size()));
}

// Encrypts and decrypts the settings blob with the DPAPI helpers. Both helpers run before the
// task's first suspension and the result is only wrapped in a task; any failure is thrown as an
// AppException that carries the helper's error text.
class DpapiProtector : public BlobProtector {
public:
    QCoro::Task<QByteArray> protect(QByteArray plain) override
    {
        dpapi::Bytes out;
        std::string error;
        if (!dpapi::protect(toBytes(plain), out, error))
            throw AppException(QString::fromStdString(error));
        co_return fromBytes(out);
    }

    QCoro::Task<QByteArray> unprotect(QByteArray blob) override
    {
        dpapi::Bytes out;
        std::string error;
        if (!dpapi::unprotect(toBytes(blob), out, error))
            throw AppException(QString::fromStdString(error));
        co_return fromBytes(out);
    }
};

} // namespace

std::unique_ptr<SettingsStore> createSettingsStore(const QString &dataDir, QObject *parent)
{
    // The folder may not exist on first start; mkpath creates it along with any missing parents
    // and does nothing when it already exists.
    QDir().mkpath(dataDir);
    return std::make_unique<EncryptedFileStore>(dataDir + QStringLiteral("/settings.dat"), std::make_unique<DpapiProtector>(), parent);
}

} // namespace kivo

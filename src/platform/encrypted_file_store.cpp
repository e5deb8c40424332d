#include "platform/encrypted_file_store.h"

#include "core/failures.h"
#include "core/log.h"

#include <QCoro/QCoroSignal>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

namespace kivo {
namespace {

const QByteArray kMagic("KVS1");

QByteArray encodeMap(const QMap<QString, QString> &map)
{
    QJsonObject o;
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        o.insert(it.key(), it.value());
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

} // namespace

EncryptedFileStore::EncryptedFileStore(QString path, std::unique_ptr<BlobProtector> protector, QObject *parent)
    : SettingsStore(parent), m_path(std::move(path)), m_protector(std::move(protector))
{
}

EncryptedFileStore::~EncryptedFileStore() = default;

QCoro::Task<> EncryptedFileStore::ensureLoaded()
{
    if (m_state == State::Loaded)
        co_return;
    if (m_state == State::Loading) {
        co_await qCoro(this, &EncryptedFileStore::loadFinished);
        if (m_state != State::Loaded)
            throw AppException(QStringLiteral("the settings could not be loaded"));
        co_return;
    }
    m_state = State::Loading;
    try {
        co_await load();
    } catch (...) {
        m_state = State::Unloaded;
        Q_EMIT loadFinished();
        throw;
    }
    m_state = State::Loaded;
    Q_EMIT loadFinished();
}

QCoro::Task<> EncryptedFileStore::load()
{
    QFile f(m_path);
    if (!f.exists())
        co_return;
    if (!f.open(QIODevice::ReadOnly))
        throw AppException(QStringLiteral("cannot open the settings file: ") + f.errorString());
    const QByteArray raw = f.readAll();
    f.close();

    QString problem;
    QMap<QString, QString> values;
    if (!raw.startsWith(kMagic)) {
        problem = QStringLiteral("unknown file format");
    } else {
        QByteArray plain;
        try {
            plain = co_await m_protector->unprotect(raw.mid(kMagic.size()));
        } catch (const std::exception &e) {
            problem = errorText(e);
        }
        if (problem.isEmpty()) {
            QJsonParseError err{};
            const QJsonDocument doc = QJsonDocument::fromJson(plain, &err);
            if (err.error != QJsonParseError::NoError || !doc.isObject()) {
                problem = QStringLiteral("the map cannot be parsed");
            } else {
                const QJsonObject o = doc.object();
                for (auto it = o.constBegin(); it != o.constEnd(); ++it) {
                    if (it.value().isString())
                        values.insert(it.key(), it.value().toString());
                }
            }
        }
    }

    if (!problem.isEmpty()) {
        const QString aside = m_path + QStringLiteral(".unreadable-")
                              + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"));
        const bool moved = QFile::rename(m_path, aside);
        Log::line(QStringLiteral("SettingsStore: cannot read %1 (%2); %3, starting with empty settings")
                      .arg(m_path, problem,
                           moved ? QStringLiteral("kept it as ") + aside : QStringLiteral("could not move it aside")));
        co_return;
    }
    m_values = values;
}

QCoro::Task<> EncryptedFileStore::flush(quint64 generation)
{
    // One save at a time; a save writes every change made before it started, so a
    // caller whose change was taken along by another save only waits for it.
    while (m_savedGeneration < generation) {
        if (m_saving) {
            co_await qCoro(this, &EncryptedFileStore::saveFinished);
            continue;
        }
        m_saving = true;
        const quint64 target = m_generation;
        try {
            co_await persist(m_values);
        } catch (...) {
            m_saving = false;
            Q_EMIT saveFinished();
            throw;
        }
        m_savedGeneration = target;
        m_saving = false;
        Q_EMIT saveFinished();
    }
}

QCoro::Task<> EncryptedFileStore::persist(QMap<QString, QString> snapshot)
{
    const QByteArray blob = co_await m_protector->protect(encodeMap(snapshot));

    const QFileInfo info(m_path);
    QDir().mkpath(info.absolutePath());
    QFile::setPermissions(info.absolutePath(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    // QSaveFile writes beside the target and renames over it on commit.
    QSaveFile out(m_path);
    if (!out.open(QIODevice::WriteOnly))
        throw AppException(QStringLiteral("cannot write the settings file: ") + out.errorString());
    out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    out.write(kMagic);
    out.write(blob);
    if (!out.commit())
        throw AppException(QStringLiteral("cannot write the settings file: ") + out.errorString());
}

QCoro::Task<std::optional<QString>> EncryptedFileStore::read(QString key)
{
    co_await ensureLoaded();
    const auto it = m_values.constFind(key);
    if (it == m_values.cend())
        co_return std::nullopt;
    co_return *it;
}

QCoro::Task<> EncryptedFileStore::write(QString key, QString value)
{
    co_await ensureLoaded();
    m_values.insert(key, value);
    co_await flush(++m_generation);
}

QCoro::Task<> EncryptedFileStore::remove(QString key)
{
    co_await ensureLoaded();
    if (!m_values.contains(key))
        co_return;
    m_values.remove(key);
    co_await flush(++m_generation);
}

QCoro::Task<QMap<QString, QString>> EncryptedFileStore::readAll()
{
    co_await ensureLoaded();
    co_return std::as_const(m_values); // never a bare member: QCoro 0.8 moves from non-const lvalues
}

} // namespace kivo

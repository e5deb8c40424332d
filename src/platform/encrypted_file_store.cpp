/*
 * Keeps the settings as a string map in memory, and on disk as the "KVS1" prefix followed by the
 * protector's blob of compact JSON. The first use loads the file through ensureLoaded. An
 * unreadable file is renamed aside and the store starts empty. A key that cannot be had now seals
 * the store: reads of unchanged keys throw SettingsSealed, changes collect in m_unsaved, and
 * retryKey later merges them over the file and saves. Every change bumps m_generation, and flush
 * runs one persist at a time until the saved generation catches up.
 */
#include "platform/encrypted_file_store.h"

#include "core/async.h"
#include "core/failures.h"
#include "core/log.h"
#include "core/timing.h"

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
    // Only strings go in, and readFile keeps only string values, so the round trip keeps the whole
    // map.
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

void EncryptedFileStore::setKeyRetryInterval(std::chrono::milliseconds interval)
{
    m_keyRetryInterval = interval;
    // A retry already waiting restarts with the new interval; an idle timer stays idle.
    if (m_keyRetry && m_keyRetry->isActive())
        m_keyRetry->start(m_keyRetryInterval);
}

void EncryptedFileStore::seal(const QString &problem)
{
    m_sealed = true;
    m_sealedBecause = problem;
    // The timer is made once; each seal restarts it, so a failed retry waits a full interval
    // again.
    if (!m_keyRetry) {
        m_keyRetry = new QTimer(this);
        m_keyRetry->setSingleShot(true);
        connect(m_keyRetry, &QTimer::timeout, this, [this] {
            // Checked again when it fires: ensureLoaded may have started an ask meanwhile, or a
            // retry may have unsealed the store.
            if (m_state == State::Loaded && m_sealed && !m_askingForKey)
                spawn(this, [this] { return retryKey(); }, QStringLiteral("SettingsStore: asking for the key again failed"));
        });
    }
    m_keyRetry->start(m_keyRetryInterval);
}

QCoro::Task<> EncryptedFileStore::ensureLoaded()
{
    // Besides the timer, a use after the interval asks for the key itself; load starts
    // m_sinceKeyAsked and each retry restarts it.
    if (m_state == State::Loaded) {
        // One question at a time; uses meanwhile go on with what is in memory.
        if (m_sealed && !m_askingForKey && m_sinceKeyAsked.elapsed() >= m_keyRetryInterval.count())
            co_await retryKey();
        co_return;
    }
    if (m_state == State::Loading) {
        // A caller arriving during a load waits for the first caller's signal and shares its
        // outcome; a failed load has reset the state to Unloaded, so this throws too.
        co_await qCoro(this, &EncryptedFileStore::loadFinished);
        if (m_state != State::Loaded)
            throw AppException(QStringLiteral("the settings could not be loaded"));
        co_return;
    }
    m_state = State::Loading;
    try {
        co_await load();
    } catch (...) {
        // Back to Unloaded, so the next use tries the whole load again.
        m_state = State::Unloaded;
        Q_EMIT loadFinished();
        throw;
    }
    m_state = State::Loaded;
    Q_EMIT loadFinished();
}

QCoro::Task<EncryptedFileStore::FileRead> EncryptedFileStore::readFile()
{
    FileRead result;
    QFile f(m_path);
    if (!f.exists())
        co_return result;
    if (!f.open(QIODevice::ReadOnly))
        throw AppException(QStringLiteral("cannot open the settings file: ") + f.errorString());
    const QByteArray raw = f.readAll();
    f.close();

    // From here every early return reports unreadable, unless the protector says the key is
    // missing or parsing succeeds.
    result.outcome = FileRead::Outcome::unreadable;
    if (!raw.startsWith(kMagic)) {
        result.problem = QStringLiteral("unknown file format");
        co_return result;
    }
    QByteArray plain;
    try {
        plain = co_await m_protector->unprotect(raw.mid(kMagic.size()));
    } catch (const KeyUnavailable &e) {
        result.outcome = FileRead::Outcome::keyUnavailable;
        result.problem = e.message();
    } catch (const std::exception &e) {
        result.problem = errorText(e);
    }
    if (!result.problem.isEmpty())
        co_return result;
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(plain, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject()) {
        result.problem = QStringLiteral("the map cannot be parsed");
        co_return result;
    }
    const QJsonObject o = doc.object();
    for (auto it = o.constBegin(); it != o.constEnd(); ++it) {
        if (it.value().isString())
            result.values.insert(it.key(), it.value().toString());
    }
    result.outcome = FileRead::Outcome::read;
    co_return result;
}

void EncryptedFileStore::moveAside(const QString &problem)
{
    // The UTC time stamp, down to milliseconds, keeps the copies of separate failures apart.
    const QString aside = m_path + QStringLiteral(".unreadable-")
                          + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"));
    const bool moved = QFile::rename(m_path, aside);
    Log::line(QStringLiteral("SettingsStore: cannot read %1 (%2); %3, starting with empty settings")
                  .arg(m_path, problem, moved ? QStringLiteral("kept it as ") + aside : QStringLiteral("could not move it aside")));
}

QCoro::Task<> EncryptedFileStore::load()
{
    const FileRead file = co_await readFile();
    // Started whatever the outcome, so ensureLoaded's interval check always has a start point.
    m_sinceKeyAsked.start();
    switch (file.outcome) {
    case FileRead::Outcome::absent:
        break;
    case FileRead::Outcome::read:
        m_values = file.values;
        break;
    case FileRead::Outcome::unreadable:
        moveAside(file.problem);
        break;
    case FileRead::Outcome::keyUnavailable:
        // The file stays untouched and m_values stays empty; what this run changes is kept in
        // m_unsaved as well.
        seal(file.problem);
        Log::line(QStringLiteral("SettingsStore: the settings key cannot be had now (%1); %2 is left as it is, and the "
                                 "settings are kept in memory and cannot be saved until the key can be had")
                      .arg(file.problem, m_path));
        break;
    }
}

QCoro::Task<> EncryptedFileStore::retryKey()
{
    m_askingForKey = true;
    FileRead file;
    try {
        file = co_await readFile();
    } catch (const std::exception &e) {
        // A file that cannot even be opened counts as a missing key: the store stays sealed and
        // asks again later.
        file.outcome = FileRead::Outcome::keyUnavailable;
        file.problem = errorText(e);
    }
    m_askingForKey = false;
    m_sinceKeyAsked.restart();
    if (file.outcome == FileRead::Outcome::keyUnavailable) {
        seal(file.problem);
        co_return;
    }
    // The key answered, so no more retries, whatever the file now holds.
    m_keyRetry->stop();

    // The file's values, under what changed in memory meanwhile: reads of anything else
    // failed, so nothing written meanwhile stems from a value taken for absent.
    QMap<QString, QString> values;
    if (file.outcome == FileRead::Outcome::read) {
        values = file.values;
    } else if (file.outcome == FileRead::Outcome::unreadable) {
        moveAside(file.problem);
    }
    // m_unsaved holds a value for each write and an empty optional for each removal made while
    // sealed: a written key overrides the file's value, and a removed one drops it.
    for (auto it = m_unsaved.cbegin(); it != m_unsaved.cend(); ++it) {
        if (it.value())
            values.insert(it.key(), *it.value());
        else
            values.remove(it.key());
    }
    const bool changed = !m_unsaved.isEmpty();
    m_values = values;
    m_unsaved.clear();
    m_sealed = false;
    Log::line(QStringLiteral("SettingsStore: the settings key can be had again; the settings are read and saved as before"));
    if (changed) {
        try {
            // Saved only when something changed meanwhile; otherwise the file already holds the
            // merged map.
            co_await flush(++m_generation);
        } catch (const std::exception &e) {
            // The next write tries again.
            Log::line(QStringLiteral("SettingsStore: the settings changed meanwhile could not be saved: ") + errorText(e));
        }
    }
    Q_EMIT unsealed();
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
        // Read before persist, so a change made during the await gets a higher generation than
        // this save records. Example: saving generation 3, a write bumps it to 4 and waits;
        // afterwards m_savedGeneration is 3, so its loop saves again.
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
    const timing::Step step("settings read", [&key] { return key; });
    co_await ensureLoaded();
    // While sealed only what this run changed is known; the rest may be in the file.
    if (m_sealed && !m_unsaved.contains(key))
        throw SettingsSealed(m_sealedBecause);
    // A key removed while sealed is in m_unsaved, passes the check above and reads as nullopt.
    const auto it = m_values.constFind(key);
    if (it == m_values.cend())
        co_return std::nullopt;
    co_return *it;
}

void EncryptedFileStore::change(const QString &key, const std::optional<QString> &value)
{
    // m_values always changes, so reads in this run see the change even while sealed.
    if (value)
        m_values.insert(key, *value);
    else
        m_values.remove(key);
    if (m_sealed)
        m_unsaved.insert(key, value);
}

QCoro::Task<> EncryptedFileStore::write(QString key, QString value)
{
    const timing::Step step("settings write", [&key] { return key; });
    co_await ensureLoaded();
    if (!m_sealed) {
        const auto it = m_values.constFind(key);
        if (it != m_values.cend() && *it == value) {
            // Nothing changes: done once what is in memory is on disk (a save may still
            // be under way, or one may have failed).
            co_await flush(m_generation);
            co_return;
        }
    }
    change(key, value);
    // A sealed file is not ours to overwrite: the change waits in memory for its key.
    if (!m_sealed)
        co_await flush(++m_generation);
}

QCoro::Task<> EncryptedFileStore::remove(QString key)
{
    const timing::Step step("settings remove", [&key] { return key; });
    co_await ensureLoaded();
    // While sealed, a key absent in memory may still be in the file.
    if (!m_values.contains(key) && !m_sealed)
        co_return;
    change(key, std::nullopt);
    if (!m_sealed)
        co_await flush(++m_generation);
}

// While sealed the whole map is unknown, so this throws even for keys this run set.
QCoro::Task<QMap<QString, QString>> EncryptedFileStore::readAll()
{
    co_await ensureLoaded();
    if (m_sealed)
        throw SettingsSealed(m_sealedBecause);
    co_return std::as_const(m_values); // never a bare member: QCoro 0.8 moves from non-const lvalues
}

} // namespace kivo

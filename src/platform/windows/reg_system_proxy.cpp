/*
 * Keeps the per-user proxy values under Internet Settings through the reg program, run by a
 * CommandRunner. Reads parse the text that `reg query` prints. Every write is a `reg add` or `reg
 * delete` followed by a query that checks the change took hold. Before its own server goes in, the
 * user's values are saved to a JSON journal, and switching off writes them back from it. m_changed
 * records writes, and tell() passes them once to the notify callback at the end of each public
 * operation. The …Now variants rerun the same steps to completion over a blocking runner.
 */
#include "platform/windows/reg_system_proxy.h"

#include "core/async.h"
#include "core/failures.h"
#include "core/log.h"
#include "platform/command_runner.h"
#include "platform/proxy_journal.h"

#include <QFile>
#include <QJsonObject>

#include <utility>

namespace kivo {

// The full key path in the form reg takes on its command line.
const QString RegSystemProxy::kKey = QStringLiteral("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings");

namespace {

const QString kEnable = QStringLiteral("ProxyEnable");
const QString kServer = QStringLiteral("ProxyServer");
const QString kOverride = QStringLiteral("ProxyOverride");
// The order of a switch-off: ProxyEnable first, so that a server being put back is
// never in force on its way.
const QString kNames[] = {kEnable, kServer, kOverride};

// Data is given in decimal; values read from reg carry the "0x" form, and writable accepts both.
const RegSystemProxy::Value kOn{QStringLiteral("REG_DWORD"), QStringLiteral("1")};
const RegSystemProxy::Value kOff{QStringLiteral("REG_DWORD"), QStringLiteral("0")};

bool isNumber(const QString &type)
{
    return type == QLatin1String("REG_DWORD") || type == QLatin1String("REG_QWORD");
}

// Numbers as `reg add` takes them: reg shows them in hexadecimal ("0x1").
QString writable(const RegSystemProxy::Value &v)
{
    // For example, "0x1A" becomes "26"; data without the prefix passes unchanged.
    if (isNumber(v.type) && v.data.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
        return QString::number(v.data.mid(2).toULongLong(nullptr, 16));
    return v.data;
}

bool sameValue(const RegSystemProxy::Value &wanted, const RegSystemProxy::Value &read)
{
    if (wanted.type != read.type)
        return false;
    if (isNumber(wanted.type))
        return writable(wanted).toULongLong() == writable(read).toULongLong();
    return wanted.data == read.data;
}

// What reg said about a refusal: its error stream, else its output, else the exit code.
QString regMessage(const CommandOutput &out)
{
    for (const QByteArray &stream : {out.standardError, out.standardOutput}) {
        const QString text = QString::fromLocal8Bit(stream).trimmed();
        if (!text.isEmpty())
            return text;
    }
    return QStringLiteral("exit code %1").arg(out.exitCode);
}

QString serverOf(const RegSystemProxy::Values &values)
{
    // An absent ProxyServer gives an empty string.
    return values.value(kServer).data;
}

// Runs each command of another runner to its end before answering, so that the proxy's
// work over it never waits for an event loop.
class BlockingRunner : public CommandRunner {
public:
    explicit BlockingRunner(CommandRunner &inner) : m_inner(inner) {}
    QCoro::Task<CommandOutput> run(QString program, QStringList arguments) override
    {
        co_return m_inner.runBlocking(program, arguments);
    }
    CommandOutput runBlocking(QString program, QStringList arguments) override { return m_inner.runBlocking(program, arguments); }
    void finishRunning() override { m_inner.finishRunning(); }
    void start(QString program, QStringList arguments) override { m_inner.start(program, arguments); }
    bool hasProgram(const QString &program) const override { return m_inner.hasProgram(program); }
    QProcessEnvironment environment() const override { return m_inner.environment(); }

private:
    CommandRunner &m_inner;
};

} // namespace

// The runner is held by reference and must outlive this object; `notify` returns a problem text,
// empty when all went well.
RegSystemProxy::RegSystemProxy(CommandRunner &runner, QString reg, QString journalPath, Notify notify)
    : m_runner(runner), m_reg(std::move(reg)), m_journalPath(std::move(journalPath)), m_notify(std::move(notify))
{
}

// Example line "    ProxyEnable    REG_DWORD    0x1" gives type "REG_DWORD" and data "0x1". A name
// followed by anything but a blank, such as "ProxyEnableX", is skipped, and the first matching
// line wins. A type with no four-space gap after it gives empty data.
std::optional<RegSystemProxy::Value> RegSystemProxy::queryValue(const QByteArray &output, const QString &name)
{
    // A value line is "    NAME    TYPE    DATA", separated by runs of four spaces.
    for (const QByteArray &raw : output.split('\n')) {
        const QString line = QString::fromLocal8Bit(raw).trimmed();
        if (!line.startsWith(name, Qt::CaseInsensitive))
            continue;
        const QString rest = line.mid(name.size());
        if (!rest.startsWith(QLatin1Char(' ')) && !rest.startsWith(QLatin1Char('\t')))
            continue;
        const QString typeAndData = rest.trimmed();
        if (!typeAndData.startsWith(QLatin1String("REG_")))
            continue;
        const qsizetype gap = typeAndData.indexOf(QLatin1String("    "));
        if (gap < 0)
            return Value{typeAndData, QString()};
        return Value{typeAndData.left(gap), typeAndData.mid(gap).trimmed()};
    }
    return std::nullopt;
}

QString RegSystemProxy::queryData(const QByteArray &output, const QString &name)
{
    // An absent value and an empty one both give an empty string.
    const std::optional<Value> v = queryValue(output, name);
    return v ? v->data : QString();
}

QCoro::Task<CommandOutput> RegSystemProxy::runReg(QStringList arguments)
{
    return m_runner.run(m_reg, std::move(arguments));
}

// The exit code is not checked: a missing value prints no value line, so it reads as nullopt.
QCoro::Task<std::optional<RegSystemProxy::Value>> RegSystemProxy::query(QString name)
{
    // Named first: GCC 12 mishandles braced temporaries in co_await expressions.
    const QStringList args{QStringLiteral("query"), kKey, QStringLiteral("/v"), name};
    const CommandOutput out = co_await runReg(args);
    co_return queryValue(out.standardOutput, name);
}

// Unlike query(), a failed run throws. Only the three proxy names are kept, and an absent name is
// left out of the map.
QCoro::Task<RegSystemProxy::Values> RegSystemProxy::readAll()
{
    // One run lists every value of the key.
    const QStringList args{QStringLiteral("query"), kKey};
    const CommandOutput out = co_await runReg(args);
    if (out.exitCode != 0)
        throw AppException(QStringLiteral("reg could not read the Internet Settings: ") + regMessage(out));
    Values values;
    for (const QString &name : kNames) {
        if (const std::optional<Value> v = queryValue(out.standardOutput, name))
            values.insert(name, *v);
    }
    co_return values;
}

// A nullopt value deletes the name; /f stops reg from asking for confirmation.
QCoro::Task<> RegSystemProxy::put(QString name, std::optional<Value> value)
{
    const QStringList args = value ? QStringList{QStringLiteral("add"), kKey, QStringLiteral("/v"), name, QStringLiteral("/t"),
                                                 value->type, QStringLiteral("/d"), writable(*value), QStringLiteral("/f")}
                                   : QStringList{QStringLiteral("delete"), kKey, QStringLiteral("/v"), name, QStringLiteral("/f")};
    const CommandOutput out = co_await runReg(args);
    if (out.exitCode != 0)
        throw AppException(QStringLiteral("reg could not %1 %2: %3").arg(value ? QStringLiteral("set") : QStringLiteral("delete"), name, regMessage(out)));
    // Set before the read-back, so tell() still notifies when the check below throws.
    m_changed = true;
    // Read back: what the programs will read is what counts.
    const std::optional<Value> now = co_await query(name);
    // A value that was set must read back equal; a deleted one must read back absent.
    if (value ? !now || !sameValue(*value, *now) : now.has_value())
        throw AppException(QStringLiteral("%1 did not take the change (it reads back as %2)")
                               .arg(name, now ? QLatin1Char('"') + now->data + QLatin1Char('"') : QStringLiteral("absent")));
}

void RegSystemProxy::tell()
{
    // The flag is cleared even when there is no callback, so one change is reported at most once.
    if (!std::exchange(m_changed, false) || !m_notify)
        return;
    const QString problem = m_notify();
    if (!problem.isEmpty())
        Log::line(QStringLiteral("RegSystemProxy: running programs were not told of the proxy change: ") + problem);
}

QCoro::Task<> RegSystemProxy::saveJournal()
{
    // Runs before any write, so the journal captures the values as they were before this change.
    const Values current = co_await readAll();
    if (!isOwnServer(serverOf(current))) {
        // The user's own settings now.
        writeJournal(current);
        co_return;
    }
    if (readJournal())
        co_return; // ours already: the journal holds the user's
    // Our proxy is on but the user's settings are lost: off is the best guess.
    Values guess = current;
    // "0x0" is the form reg prints. The guess keeps the server and override as read, so restoring
    // it writes them back with the proxy off.
    guess.insert(kEnable, Value{kOff.type, QStringLiteral("0x0")});
    writeJournal(guess);
}

QCoro::Task<> RegSystemProxy::setServerAndEnable(QString server, std::optional<QString> bypass)
{
    co_await saveJournal();
    // Each value named first: GCC 12 mishandles temporaries made in co_await expressions.
    const std::optional<Value> serverValue = Value{QStringLiteral("REG_SZ"), server};
    // ProxyEnable is written last, so the proxy is only switched on once server and override are
    // in place; a failed put stops the steps that follow.
    co_await put(kServer, serverValue);
    if (bypass) {
        const std::optional<Value> bypassValue = Value{QStringLiteral("REG_SZ"), *bypass};
        co_await put(kOverride, bypassValue);
    }
    const std::optional<Value> on = kOn;
    co_await put(kEnable, on);
}

QCoro::Task<> RegSystemProxy::enable(QString server, QStringList bypass, OnFailure onFailure)
{
    std::exception_ptr failure;
    try {
        // Even an empty list is written, as an empty ProxyOverride.
        const std::optional<QString> joined = bypass.join(QLatin1Char(';'));
        co_await setServerAndEnable(server, joined);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && onFailure == OnFailure::restore) {
        // Half written: the user's own values go back, so that nothing points at a
        // tunnel that is not there.
        try {
            co_await switchOff();
        } catch (const std::exception &e) {
            Log::line(QStringLiteral("RegSystemProxy: the user's proxy settings were not put back: ") + errorText(e));
        }
    }
    // Notifies whether the steps succeeded, failed or were restored. The original failure is
    // rethrown; a failed restore is only logged.
    tell();
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<> RegSystemProxy::enableKeepingBypass(QString server)
{
    std::exception_ptr failure;
    try {
        const std::optional<QString> keep;
        // nullopt leaves ProxyOverride as it is; a failure is not rolled back.
        co_await setServerAndEnable(server, keep);
    } catch (...) {
        failure = std::current_exception();
    }
    tell();
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<> RegSystemProxy::switchOff()
{
    const std::optional<Values> saved = readJournal();
    const Values current = co_await readAll();
    // The registry is only touched while our server is in force.
    if (isOwnServer(serverOf(current))) {
        if (saved) {
            for (const QString &name : kNames) {
                const std::optional<Value> user = saved->contains(name) ? std::optional<Value>(saved->value(name)) : std::nullopt;
                // Only names whose journal value differs from the current one are written, in
                // kNames order. A name absent from the journal is deleted.
                if (user != (current.contains(name) ? std::optional<Value>(current.value(name)) : std::nullopt))
                    co_await put(name, user);
            }
        } else {
            // With no journal, only ProxyEnable is turned off; the server stays.
            const std::optional<Value> off = kOff;
            co_await put(kEnable, off);
        }
    }
    // Back, or the user's own again: either way nothing is left to put back.
    if (saved)
        QFile::remove(m_journalPath);
}

QCoro::Task<> RegSystemProxy::disable()
{
    std::exception_ptr failure;
    try {
        co_await switchOff();
    } catch (...) {
        failure = std::current_exception();
    }
    tell();
    if (failure)
        std::rethrow_exception(failure);
}

// The copy has its own m_changed, so it does its own telling; this object's flag is untouched.
// finishNow gives a failure text, empty on success.
bool RegSystemProxy::disableNow()
{
    // A write still under way must not land after ours.
    m_runner.finishRunning();
    BlockingRunner blocking(m_runner);
    RegSystemProxy now(blocking, m_reg, m_journalPath, m_notify);
    const QString failure = finishNow(now.disable());
    if (!failure.isEmpty())
        Log::line(QStringLiteral("RegSystemProxy: the switch-off at the exit failed: ") + failure);
    return failure.isEmpty();
}

bool RegSystemProxy::enableKeepingBypassNow(QString server)
{
    m_runner.finishRunning();
    BlockingRunner blocking(m_runner);
    RegSystemProxy now(blocking, m_reg, m_journalPath, m_notify);
    const QString failure = finishNow(now.enableKeepingBypass(server));
    if (!failure.isEmpty())
        Log::line(QStringLiteral("RegSystemProxy: %1 not set at the exit: %2").arg(server, failure));
    return failure.isEmpty();
}

QCoro::Task<bool> RegSystemProxy::isEnabled()
{
    const std::optional<Value> v = co_await query(kEnable);
    // True when the data reg prints contains "0x1"; an absent value is false.
    co_return v && v->data.contains(QLatin1String("0x1"));
}

QCoro::Task<QString> RegSystemProxy::server()
{
    const std::optional<Value> v = co_await query(kServer);
    co_return v ? v->data : QString();
}

std::optional<RegSystemProxy::Values> RegSystemProxy::readJournal() const
{
    // nullopt when there is no readable journal. A journal without a name means that value was
    // absent when it was saved, and switchOff then deletes it.
    const std::optional<QJsonObject> root = proxy_journal::read(m_journalPath);
    if (!root)
        return std::nullopt;
    Values values;
    for (const QString &name : kNames) {
        if (root->contains(name)) {
            const QJsonObject v = root->value(name).toObject();
            values.insert(name, Value{v.value(QStringLiteral("type")).toString(), v.value(QStringLiteral("data")).toString()});
        }
    }
    return values;
}

void RegSystemProxy::writeJournal(const Values &values) const
{
    QJsonObject root;
    for (auto it = values.begin(); it != values.end(); ++it)
        root.insert(it.key(), QJsonObject{{QStringLiteral("type"), it->type}, {QStringLiteral("data"), it->data}});
    proxy_journal::write(m_journalPath, root);
}

} // namespace kivo

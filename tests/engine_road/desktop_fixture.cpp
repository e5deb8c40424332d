/*
 * Builds a throwaway desktop home in a temporary folder and drives the real gsettings and
 * kreadconfig5/kwriteconfig5 tools inside it, together with a guard that write-protects one file.
 * environment() is the one place the private variables are made; run() starts each tool with them,
 * gget, gset, kread and kwrite build the tools' argument lists on top of run(), and setUserProxy
 * and snapshot are built from those four. WriteProtected takes a file's write modes away in its
 * constructor and, for a root process, also the thread's effective DAC capabilities; its
 * destructor gives the capabilities back before giving the owner write again.
 */
#include "desktop_fixture.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kivo::testpeers {

PrivateDesktop::PrivateDesktop()
{
    QDir().mkpath(m_dir.path() + QStringLiteral("/.config"));
    // A runtime folder of its own, as a session has (the single instance keeps its secret
    // there): never the one every root process without a session shares.
    QDir().mkpath(m_dir.path() + QStringLiteral("/run"));
    // Owner-only read, write and search (mode 0700) on the runtime folder.
    QFile::setPermissions(m_dir.path() + QStringLiteral("/run"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

QProcessEnvironment PrivateDesktop::environment() const
{
    // Starting from the whole system environment keeps PATH and the rest that the tools need; only
    // the desktop's own variables are replaced.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), m_dir.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir.path() + QStringLiteral("/.config"));
    // The keyfile backend makes gsettings read and write the file gnomeKeyFile() names instead of
    // going to dconf.
    env.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("keyfile"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir.path() + QStringLiteral("/run"));
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    return env;
}

void PrivateDesktop::applyToProcess() const
{
    const QProcessEnvironment env = environment();
    // Only these three variables are copied into this process; the runtime folder is not.
    for (const char *k : {"HOME", "XDG_CONFIG_HOME", "GSETTINGS_BACKEND"})
        qputenv(k, env.value(QLatin1String(k)).toLocal8Bit());
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
}

QString PrivateDesktop::run(const QString &program, const QStringList &args) const
{
    QProcess p;
    p.setProcessEnvironment(environment());
    p.start(program, args);
    // Standard error is never read, so a failing tool shows only as an empty or partial answer.
    p.waitForFinished(30000);
    QString out = QString::fromUtf8(p.readAllStandardOutput());
    if (out.endsWith(QLatin1Char('\n')))
        out.chop(1); // the tools end their answer with one newline; blanks of a value stay
    return out;
}

QString PrivateDesktop::gget(const QString &schemaKey) const
{
    // The "schema key" text is split on its space, so "org.gnome.system.proxy.http host" becomes
    // the arguments get, org.gnome.system.proxy.http, host.
    return run(QStringLiteral("gsettings"), QStringList{QStringLiteral("get")} + schemaKey.split(QLatin1Char(' ')));
}

void PrivateDesktop::gset(const QString &schemaKey, const QString &value) const
{
    // The value goes over as one argument in GVariant text, so a string needs its own quotes, as
    // in "'manual'".
    run(QStringLiteral("gsettings"), QStringList{QStringLiteral("set")} + schemaKey.split(QLatin1Char(' ')) + QStringList{value});
}

QString PrivateDesktop::kread(const QString &key) const
{
    return run(QStringLiteral("kreadconfig5"), {QStringLiteral("--file"), QStringLiteral("kioslaverc"), QStringLiteral("--group"),
                                                QStringLiteral("Proxy Settings"), QStringLiteral("--key"), key});
}

void PrivateDesktop::kwrite(const QString &key, const QString &value) const
{
    run(QStringLiteral("kwriteconfig5"), {QStringLiteral("--file"), QStringLiteral("kioslaverc"), QStringLiteral("--group"),
                                          QStringLiteral("Proxy Settings"), QStringLiteral("--key"), key, value});
}

void PrivateDesktop::setUserProxy() const
{
    // The mode is set only after host, port and ignore list are in place.
    gset(QStringLiteral("org.gnome.system.proxy.http host"), QStringLiteral("'10.20.30.40'"));
    gset(QStringLiteral("org.gnome.system.proxy.http port"), QStringLiteral("3128"));
    gset(QStringLiteral("org.gnome.system.proxy ignore-hosts"), QStringLiteral("['corp.example', 'localhost']"));
    gset(QStringLiteral("org.gnome.system.proxy mode"), QStringLiteral("'manual'"));
    kwrite(QStringLiteral("ProxyType"), QStringLiteral("1"));
    // kioslaverc holds host and port in one value, separated by a space.
    kwrite(QStringLiteral("httpProxy"), QStringLiteral("http://10.20.30.40 3128"));
    kwrite(QStringLiteral("NoProxyFor"), QStringLiteral("corp.example"));
}

QString PrivateDesktop::snapshot() const
{
    QStringList lines;
    // Each line reads "KEY = VALUE", for example "org.gnome.system.proxy mode = 'manual'"; the
    // https keys are listed too, although setUserProxy leaves them unset.
    for (const char *k : {"org.gnome.system.proxy mode", "org.gnome.system.proxy ignore-hosts", "org.gnome.system.proxy.http host",
                          "org.gnome.system.proxy.http port", "org.gnome.system.proxy.https host", "org.gnome.system.proxy.https port"})
        lines << QLatin1String(k) + QStringLiteral(" = ") + gget(QLatin1String(k));
    for (const char *k : {"ProxyType", "httpProxy", "httpsProxy", "NoProxyFor"})
        lines << QLatin1String(k) + QStringLiteral(" = ") + kread(QLatin1String(k));
    return lines.join(QLatin1Char('\n'));
}

namespace {

const unsigned kDacCaps[] = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER};

// Sets or clears the DAC capabilities in this thread's effective set; the permitted set
// keeps them, so that they can come back.
bool setDacCaps(bool on)
{
    // Version 3 takes two data blocks, capabilities 0 to 31 in the first and 32 to 63 in the
    // second; pid 0 names the calling thread.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0)
        return false;
    // Capability c lives in data[c / 32] at bit c % 32; the three here are numbered below 32, so
    // all fall in data[0].
    for (unsigned cap : kDacCaps) {
        // Only a bit that is still permitted can be turned back on; the others stay off.
        if (on)
            data[cap / 32].effective |= data[cap / 32].permitted & (1u << (cap % 32));
        else
            data[cap / 32].effective &= ~(1u << (cap % 32));
    }
    return ::syscall(SYS_capset, &header, data) == 0;
}

} // namespace

WriteProtected::WriteProtected(QString path) : m_path(std::move(path))
{
    // Mode 0444 for everyone; a missing file or a failed chmod leaves the guard invalid.
    m_valid = QFile::exists(m_path) && QFile::setPermissions(m_path, QFileDevice::ReadOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther);
    // For a root process the modes alone do not stop writes, so the capabilities must go too; when
    // capset fails, the guard is invalid and nothing is restored later.
    if (m_valid && ::geteuid() == 0)
        m_valid = m_droppedCaps = setDacCaps(false);
}

WriteProtected::~WriteProtected()
{
    // Capabilities come back first, so a root process again has CAP_FOWNER for the chmod below on
    // a file it does not own.
    if (m_droppedCaps)
        setDacCaps(true);
    // The file ends at mode 0600 whatever it had before, even when the guard was invalid.
    QFile::setPermissions(m_path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

} // namespace kivo::testpeers

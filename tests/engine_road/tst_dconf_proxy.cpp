/*
 * Checks DesktopSystemProxy against GNOME's real dconf backend: the test puts a user proxy in
 * place with gsettings, enables the local proxy and reads each key back, then disables and checks
 * the user's values returned. Every check goes through the gsettings tool, so the values are those
 * any other program would read.
 */
#include "task_error.h"

#include "core/log.h"
#include "platform/command_runner.h"
#include "platform/linux/desktop_system_proxy.h"

#include <QDir>
#include <QProcess>
#include <QTest>

using namespace kivo;

namespace {

// The tool inherits this process's environment, so it reaches the session bus and the private HOME
// the test runs in.
QString gsettings(const QStringList &args)
{
    QProcess p;
    p.start(QStringLiteral("gsettings"), args);
    p.waitForFinished(30000);
    QString out = QString::fromUtf8(p.readAllStandardOutput());
    if (out.endsWith(QLatin1Char('\n')))
        out.chop(1);
    return out;
}

QString get(const QString &schema, const QString &key)
{
    return gsettings({QStringLiteral("get"), schema, key});
}

} // namespace

// The desktop proxy on GNOME's own backend, as on a user's desktop: dconf, reached over a
// private session bus (the test runs inside one, with a private HOME), checked with the
// gsettings tool as any other program would see it.
class DconfProxyTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void onAndOffThroughDconf()
    {
        Log::setConsoleEnabled(false);
        QVERIFY2(qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS"), "run inside a D-Bus session (scripts/with_keyring.sh)");
        // An empty backend variable leaves gsettings on its default dconf backend instead of a key
        // file.
        QVERIFY(qEnvironmentVariableIsEmpty("GSETTINGS_BACKEND"));
        const QString proxy = QStringLiteral("org.gnome.system.proxy");
        const QString http = QStringLiteral("org.gnome.system.proxy.http");
        // The values go without GVariant quotes here; reading back below still shows the host as a
        // quoted string.
        gsettings({QStringLiteral("set"), http, QStringLiteral("host"), QStringLiteral("10.20.30.40")});
        gsettings({QStringLiteral("set"), http, QStringLiteral("port"), QStringLiteral("3128")});
        gsettings({QStringLiteral("set"), proxy, QStringLiteral("mode"), QStringLiteral("manual")});
        QCOMPARE(get(http, QStringLiteral("host")), QStringLiteral("'10.20.30.40'")); // dconf answers

        ProcessCommandRunner runner;
        DesktopSystemProxy desktop(runner, QDir::homePath() + QStringLiteral("/state/system-proxy-journal.json"));
        KIVO_RUN(desktop.enable(QStringLiteral("127.0.0.1:10809"), {QStringLiteral("<local>"), QStringLiteral("bypass.example")}));
        QCOMPARE(get(http, QStringLiteral("host")), QStringLiteral("'127.0.0.1'"));
        QCOMPARE(get(http, QStringLiteral("port")), QStringLiteral("10809"));
        QCOMPARE(get(proxy, QStringLiteral("ignore-hosts")), QStringLiteral("['localhost', '127.0.0.0/8', '::1', 'bypass.example']"));
        QCOMPARE(get(proxy, QStringLiteral("mode")), QStringLiteral("'manual'"));

        KIVO_RUN(desktop.disable());
        // Disabling puts back the user's host, port and mode as they were before enable.
        QCOMPARE(get(http, QStringLiteral("host")), QStringLiteral("'10.20.30.40'"));
        QCOMPARE(get(http, QStringLiteral("port")), QStringLiteral("3128"));
        QCOMPARE(get(proxy, QStringLiteral("mode")), QStringLiteral("'manual'"));
        // server() now reports the restored user proxy as host:port.
        QCOMPARE(QCoro::waitFor(desktop.server()), QStringLiteral("10.20.30.40:3128"));
    }
};

QTEST_GUILESS_MAIN(DconfProxyTest)
#include "tst_dconf_proxy.moc"

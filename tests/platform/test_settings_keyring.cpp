// Runs inside a private D-Bus session with gnome-keyring (scripts/with_keyring.sh).
#include "store_fixture.h"

#include "core/log.h"
#include "platform/encrypted_file_store.h"

#include "support/wait.h"
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

using namespace kivo;

class TestSettingsKeyring : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { Log::setConsoleEnabled(false); }

    void keyLivesInTheKeyring()
    {
        QTemporaryDir dir;
        QByteArray err;
        QCOMPARE(runProbe({dir.path(), QStringLiteral("write"), QStringLiteral("app_lang"), QStringLiteral("en")}, nullptr, &err), 0);
        QVERIFY2(!err.contains("file permissions only"), err.constData());
        QVERIFY(QFile::exists(dir.filePath(QStringLiteral("settings.enc"))));
        QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("settings.key"))));

        // Another process finds the key in the keyring and reads the value back.
        QByteArray out;
        QCOMPARE(runProbe({dir.path(), QStringLiteral("read"), QStringLiteral("app_lang")}, &out), 0);
        QCOMPARE(out, QByteArray("en"));

        // And so does this one.
        auto store = createSettingsStore(dir.path());
        QCOMPARE(kivo::test::wait(store->read(QStringLiteral("app_lang"))), QStringLiteral("en"));
    }

    // The key in the keyring, the keyring absent at a start (no session bus) or hung (its
    // daemon stopped): that run says so, a stored value reads as unknown (a failure, never
    // "absent"), changes stay in memory; the file stays as it was, no key is made beside
    // it, and the values are back once the keyring is.
    void keyringAbsentOrHungAtStart_data()
    {
        QTest::addColumn<bool>("hung");
        QTest::newRow("keyring absent") << false;
        QTest::newRow("keyring hung") << true;
    }

    void keyringAbsentOrHungAtStart()
    {
        QFETCH(bool, hung);
        QTemporaryDir dir;
        QCOMPARE(runProbe({dir.path(), QStringLiteral("write"), QStringLiteral("kill_switch"), QStringLiteral("true")}), 0);
        const QString file = dir.filePath(QStringLiteral("settings.enc"));
        const QByteArray sealed = bytes(file);
        QVERIFY(!sealed.isEmpty());

        QMap<QString, QString> env;
        qint64 daemon = 0;
        if (hung) {
            daemon = stopKeyringDaemon();
            QVERIFY2(daemon > 0, "no Secret Service, or its daemon in this runner's process group");
        } else {
            env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/kivo-bus"));
        }
        const auto resume = qScopeGuard([daemon] {
            if (daemon > 0)
                ::kill(pid_t(daemon), SIGCONT);
        });
        QByteArray err;
        QCOMPARE(runProbe({dir.path(), QStringLiteral("read"), QStringLiteral("kill_switch")}, nullptr, &err, env), 1);
        QVERIFY2(err.contains("SettingsStore: the settings key cannot be had now"), err.constData());
        QVERIFY2(err.contains("The settings cannot be read now: their key cannot be had"), err.constData());
        QCOMPARE(runProbe({dir.path(), QStringLiteral("write"), QStringLiteral("app_lang"), QStringLiteral("en")}, nullptr, nullptr, env), 0);
        QCOMPARE(bytes(file), sealed);
        QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("settings.key"))));
        QVERIFY(QDir(dir.path()).entryList({QStringLiteral("settings.enc.unreadable-*")}).isEmpty());

        if (daemon > 0)
            QCOMPARE(::kill(pid_t(daemon), SIGCONT), 0);
        QByteArray out;
        QCOMPARE(runProbe({dir.path(), QStringLiteral("read"), QStringLiteral("kill_switch")}, &out), 0);
        QCOMPARE(out, QByteArray("true"));
    }

    // Within one run: the keyring hangs at the start. Stored values read as unknown, what
    // the run changes meanwhile reads back; the store asks again by itself, and once the
    // keyring is back the file's values stand, with only the changes made meanwhile over
    // them, saved, and unsealed() says so.
    void keyringBackWithinTheRun()
    {
        QTemporaryDir dir;
        QCOMPARE(runProbe({dir.path(), QStringLiteral("write"), QStringLiteral("kill_switch"), QStringLiteral("true")}), 0);
        QCOMPARE(runProbe({dir.path(), QStringLiteral("write"), QStringLiteral("auto_connect"), QStringLiteral("false")}), 0);
        QCOMPARE(runProbe({dir.path(), QStringLiteral("write"), QStringLiteral("mz_username"), QStringLiteral("ustored01")}), 0);
        const qint64 daemon = stopKeyringDaemon();
        QVERIFY2(daemon > 0, "no Secret Service, or its daemon in this runner's process group");
        const auto resume = qScopeGuard([daemon] { ::kill(pid_t(daemon), SIGCONT); });

        auto store = createSettingsStore(dir.path());
        auto *encrypted = qobject_cast<EncryptedFileStore *>(store.get());
        QVERIFY(encrypted);
        QSignalSpy unsealed(store.get(), &SettingsStore::unsealed);
        QVERIFY_THROWS_EXCEPTION(SettingsSealed, kivo::test::wait(store->read(QStringLiteral("kill_switch"))));
        QVERIFY(encrypted->isHeldInMemory());
        QVERIFY_THROWS_EXCEPTION(SettingsSealed, kivo::test::wait(store->read(QStringLiteral("mz_username"))));
        QVERIFY_THROWS_EXCEPTION(SettingsSealed, kivo::test::wait(store->readAll()));
        kivo::test::wait(store->write(QStringLiteral("auto_connect"), QStringLiteral("true")));
        kivo::test::wait(store->remove(QStringLiteral("kill_switch")));
        QCOMPARE(kivo::test::wait(store->read(QStringLiteral("auto_connect"))), QStringLiteral("true"));
        QCOMPARE(kivo::test::wait(store->read(QStringLiteral("kill_switch"))), std::nullopt);

        QCOMPARE(::kill(pid_t(daemon), SIGCONT), 0);
        encrypted->setKeyRetryInterval(std::chrono::milliseconds(0));
        QVERIFY(unsealed.wait(20000));
        QVERIFY(!encrypted->isHeldInMemory());
        QCOMPARE(kivo::test::wait(store->read(QStringLiteral("mz_username"))), QStringLiteral("ustored01"));
        QCOMPARE(kivo::test::wait(store->read(QStringLiteral("auto_connect"))), QStringLiteral("true"));
        QCOMPARE(kivo::test::wait(store->read(QStringLiteral("kill_switch"))), std::nullopt);
        QByteArray out;
        QCOMPARE(runProbe({dir.path(), QStringLiteral("read"), QStringLiteral("auto_connect")}, &out), 0);
        QCOMPARE(out, QByteArray("true"));
        QCOMPARE(runProbe({dir.path(), QStringLiteral("read"), QStringLiteral("mz_username")}, &out), 0);
        QCOMPARE(out, QByteArray("ustored01"));
        QCOMPARE(runProbe({dir.path(), QStringLiteral("read"), QStringLiteral("kill_switch")}), 3);
    }

    // The store destroyed while the keyring has not answered: the keyring's late answer
    // resumes nothing of it, and no key is made.
    void storeDestroyedWhileTheKeyringHangs()
    {
        QTemporaryDir dir;
        const qint64 daemon = stopKeyringDaemon();
        QVERIFY2(daemon > 0, "no Secret Service, or its daemon in this runner's process group");
        const auto resume = qScopeGuard([daemon] { ::kill(pid_t(daemon), SIGCONT); });

        auto store = createSettingsStore(dir.path());
        QCoro::Task<> write = store->write(QStringLiteral("app_lang"), QStringLiteral("en"));
        QTest::qWait(200);
        QVERIFY(!write.isReady());
        const qsizetype lines = Log::lines().size();
        store.reset();
        QCOMPARE(::kill(pid_t(daemon), SIGCONT), 0);
        // The daemon answers what it was asked meanwhile.
        QVERIFY(QDBusConnection::sessionBus().interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets")).value());
        QTest::qWait(500);
        QVERIFY(!write.isReady());
        QCOMPARE(Log::lines().mid(lines), QStringList());
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList());
    }

private:
    static QByteArray bytes(const QString &path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
};

QTEST_GUILESS_MAIN(TestSettingsKeyring)
#include "test_settings_keyring.moc"

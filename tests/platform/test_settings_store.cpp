#include "store_fixture.h"

#include "core/failures.h"
#include "core/log.h"
#include "platform/encrypted_file_store.h"

#include "support/wait.h"
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace kivo;

class TestSettingsStore : public QObject {
    Q_OBJECT

    QByteArray fileBytes(const QString &path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

private Q_SLOTS:
    void initTestCase() { Log::setConsoleEnabled(false); }
    void init() { Log::clear(); }

    void roundTripInOneProcess()
    {
        QTemporaryDir dir;
        auto store = createSettingsStore(dir.path());
        QCOMPARE(kivo::test::wait(store->read(QStringLiteral("kill_switch"))), std::nullopt);
        kivo::test::wait(store->write(QStringLiteral("kill_switch"), QStringLiteral("true")));
        kivo::test::wait(store->write(QStringLiteral("app_lang"), QStringLiteral("Русский ✓")));
        kivo::test::wait(store->write(QStringLiteral("kill_switch"), QStringLiteral("false")));
        kivo::test::wait(store->remove(QStringLiteral("missing")));
        QCOMPARE(kivo::test::wait(store->read(QStringLiteral("kill_switch"))), QStringLiteral("false"));

        // A second store over the same folder sees the same map.
        auto again = createSettingsStore(dir.path());
        const auto all = kivo::test::wait(again->readAll());
        QCOMPARE(all.size(), 2);
        QCOMPARE(all.value(QStringLiteral("app_lang")), QStringLiteral("Русский ✓"));
        kivo::test::wait(again->remove(QStringLiteral("app_lang")));
        QCOMPARE(kivo::test::wait(createSettingsStore(dir.path())->read(QStringLiteral("app_lang"))), std::nullopt);
    }

    void roundTripAcrossProcesses()
    {
        QTemporaryDir dir;
        QCOMPARE(runProbe({dir.path(), QStringLiteral("write"), QStringLiteral("mz_username"), QStringLiteral("user_4f2a")}), 0);
        QByteArray out;
        QCOMPARE(runProbe({dir.path(), QStringLiteral("read"), QStringLiteral("mz_username")}, &out), 0);
        QCOMPARE(out, QByteArray("user_4f2a"));
        QCOMPARE(runProbe({dir.path(), QStringLiteral("read"), QStringLiteral("absent")}), 3);
    }

    void nothingStoredInTheClear()
    {
        QTemporaryDir dir;
        auto store = createSettingsStore(dir.path());
        const QString secret = QStringLiteral("refresh-token-AOEOulZ7n3pQ");
        kivo::test::wait(store->write(QStringLiteral("mz_manual_session"), secret));
        const QByteArray disk = fileBytes(dir.filePath(QStringLiteral("settings.enc")));
        QVERIFY(!disk.isEmpty());
        QVERIFY(!disk.contains(secret.toUtf8()));
        QVERIFY(!disk.contains("mz_manual_session"));
        QVERIFY(!disk.toBase64().contains(secret.toUtf8().toBase64().left(12)));

        // Without a Secret Service the key sits in a file only the user can read, and says so.
        const auto others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
                            | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
        for (const char *name : {"settings.key", "settings.enc"}) {
            const auto perms = QFile::permissions(dir.filePath(QLatin1String(name)));
            QVERIFY(perms & QFileDevice::ReadOwner);
            QVERIFY2(!(perms & others), name);
        }
        QVERIFY(Log::lines().join('\n').contains(QStringLiteral("protected by file permissions only")));
    }

    void unreadableFileIsMovedAside_data()
    {
        QTest::addColumn<QByteArray>("damage");
        QTest::newRow("flipped byte") << QByteArray("flip");
        QTest::newRow("truncated") << QByteArray("truncate");
        QTest::newRow("not ours") << QByteArray("garbage");
        QTest::newRow("other key") << QByteArray("rekey");
    }

    // A key that opens nothing is a damaged file or one sealed with another key: moved
    // aside. (A file whose key is nowhere at hand is kept: sealedFileWithoutItsKeyIsKept.)

    void unreadableFileIsMovedAside()
    {
        QFETCH(QByteArray, damage);
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("settings.enc"));
        kivo::test::wait(createSettingsStore(dir.path())->write(QStringLiteral("a"), QStringLiteral("1")));

        QByteArray bytes = fileBytes(file);
        if (damage == "flip")
            bytes[bytes.size() - 3] = char(bytes[bytes.size() - 3] ^ 0x01);
        else if (damage == "truncate")
            bytes.truncate(10);
        else if (damage == "garbage")
            bytes = "{\"a\":\"1\"}";
        if (damage == "rekey") {
            QFile key(dir.filePath(QStringLiteral("settings.key")));
            QVERIFY(key.open(QIODevice::WriteOnly | QIODevice::Truncate));
            key.write(QByteArray(32, '\x5a'));
        } else {
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(bytes);
        }
        const QByteArray damaged = fileBytes(file);

        Log::clear();
        auto store = createSettingsStore(dir.path());
        QCOMPARE(kivo::test::wait(store->readAll()).size(), 0);
        const QStringList aside = QDir(dir.path()).entryList({QStringLiteral("settings.enc.unreadable-*")});
        QCOMPARE(aside.size(), 1);
        QCOMPARE(fileBytes(dir.filePath(aside.first())), damaged);
        QVERIFY(Log::lines().join('\n').contains(QStringLiteral("SettingsStore: cannot read")));

        // The store goes on working from empty.
        kivo::test::wait(store->write(QStringLiteral("b"), QStringLiteral("2")));
        QCOMPARE(kivo::test::wait(createSettingsStore(dir.path())->read(QStringLiteral("b"))), QStringLiteral("2"));
    }

    // The file's key is nowhere at hand now (it lives in a keyring that is not there): the
    // intact file is neither moved aside nor written, no new key is made, and the store
    // runs in memory. Once the key is back, the file's values return under the changes
    // made meanwhile, and those are saved.
    void sealedFileWithoutItsKeyIsKept()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("settings.enc"));
        const QString keyFile = dir.filePath(QStringLiteral("settings.key"));
        {
            auto first = createSettingsStore(dir.path());
            kivo::test::wait(first->write(QStringLiteral("kill_switch"), QStringLiteral("true")));
            kivo::test::wait(first->write(QStringLiteral("app_lang"), QStringLiteral("en")));
        }
        const QByteArray key = fileBytes(keyFile);
        QVERIFY(QFile::remove(keyFile));
        const QByteArray sealed = fileBytes(file);

        Log::clear();
        auto store = createSettingsStore(dir.path());
        auto *encrypted = qobject_cast<EncryptedFileStore *>(store.get());
        QVERIFY(encrypted);
        // Unknown, not absent.
        QVERIFY_THROWS_EXCEPTION(SettingsSealed, kivo::test::wait(store->read(QStringLiteral("kill_switch"))));
        QVERIFY(encrypted->isHeldInMemory());
        QVERIFY2(Log::lines().join('\n').contains(QStringLiteral("SettingsStore: the settings key cannot be had now")),
                 qPrintable(Log::lines().join('\n')));
        kivo::test::wait(store->write(QStringLiteral("dns_server"), QStringLiteral("9.9.9.9")));
        kivo::test::wait(store->remove(QStringLiteral("app_lang")));
        QCOMPARE(kivo::test::wait(store->read(QStringLiteral("dns_server"))), QStringLiteral("9.9.9.9"));
        QCOMPARE(fileBytes(file), sealed);
        QVERIFY(!QFile::exists(keyFile));
        QVERIFY(QDir(dir.path()).entryList({QStringLiteral("settings.enc.unreadable-*")}).isEmpty());
        // Another start meanwhile finds the file as it was.
        QCOMPARE(runProbe({dir.path(), QStringLiteral("write"), QStringLiteral("a"), QStringLiteral("1")}), 0);
        QCOMPARE(fileBytes(file), sealed);
        QVERIFY(!QFile::exists(keyFile));

        // The key is back: asked again at the next use.
        QFile restored(keyFile);
        QVERIFY(restored.open(QIODevice::WriteOnly));
        restored.write(key);
        restored.close();
        encrypted->setKeyRetryInterval(std::chrono::milliseconds(0));
        QCOMPARE(kivo::test::wait(store->read(QStringLiteral("kill_switch"))), QStringLiteral("true"));
        QVERIFY(!encrypted->isHeldInMemory());
        const auto saved = kivo::test::wait(createSettingsStore(dir.path())->readAll());
        QCOMPARE(saved, (QMap<QString, QString>{{"kill_switch", "true"}, {"dns_server", "9.9.9.9"}}));
    }

    void concurrentWritesAllLand()
    {
        QTemporaryDir dir;
        auto store = createSettingsStore(dir.path());
        // Started together, without waiting in between, as fire-and-forget writers do.
        std::vector<QCoro::Task<>> writes;
        for (int i = 0; i < 25; ++i)
            writes.push_back(store->write(QStringLiteral("k%1").arg(i), QString::number(i)));
        for (auto &w : writes)
            kivo::test::wait(std::move(w));
        const auto all = kivo::test::wait(createSettingsStore(dir.path())->readAll());
        QCOMPARE(all.size(), 25);
        QCOMPARE(all.value(QStringLiteral("k24")), QStringLiteral("24"));
    }

    void failedWriteIsReported()
    {
        QTemporaryDir dir;
        const QString blocked = blockedFolder(dir);
        QVERIFY(!blocked.isEmpty());
        EncryptedFileStore store(blocked + QStringLiteral("/settings.enc"),
                                 std::unique_ptr<BlobProtector>(new PlainProtectorForTest));
        QVERIFY_THROWS_EXCEPTION(AppException, kivo::test::wait(store.write(QStringLiteral("a"), QStringLiteral("1"))));
    }

    // A write of the value the store already holds skips the save only when that value
    // is on disk: after a failed save the same value is not taken as written.
    void unchangedValueIsSavedWhenItIsNotOnDisk()
    {
        QTemporaryDir dir;
        const QString blocked = blockedFolder(dir);
        QVERIFY(!blocked.isEmpty());
        EncryptedFileStore store(blocked + QStringLiteral("/settings.enc"),
                                 std::unique_ptr<BlobProtector>(new PlainProtectorForTest));
        const QString key = QStringLiteral("mz_server_ip_index");
        const QString value = QStringLiteral("1");
        QVERIFY_THROWS_EXCEPTION(AppException, kivo::test::wait(store.write(key, value)));
        QVERIFY_THROWS_EXCEPTION(AppException, kivo::test::wait(store.write(key, value)));

        QVERIFY(QFile::remove(blocked));
        kivo::test::wait(store.write(key, value));
        EncryptedFileStore reread(blocked + QStringLiteral("/settings.enc"),
                                  std::unique_ptr<BlobProtector>(new PlainProtectorForTest));
        QCOMPARE(kivo::test::wait(reread.read(key)), value);
    }

private:
    // A data folder that cannot be made: a plain file stands where it should be. Empty
    // when that file cannot be written.
    static QString blockedFolder(const QTemporaryDir &dir)
    {
        const QString blocked = dir.filePath(QStringLiteral("blocked"));
        QFile f(blocked);
        return f.open(QIODevice::WriteOnly) ? blocked : QString();
    }

    class PlainProtectorForTest : public BlobProtector {
    public:
        QCoro::Task<QByteArray> protect(QByteArray plain) override { co_return plain; }
        QCoro::Task<QByteArray> unprotect(QByteArray blob) override { co_return blob; }
    };
};

QTEST_GUILESS_MAIN(TestSettingsStore)
#include "test_settings_store.moc"

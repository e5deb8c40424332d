// Runs inside a private D-Bus session with gnome-keyring (scripts/with_keyring.sh).
#include "store_fixture.h"

#include "core/log.h"
#include "platform/encrypted_file_store.h"

#include "support/wait.h"
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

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
};

QTEST_GUILESS_MAIN(TestSettingsKeyring)
#include "test_settings_keyring.moc"

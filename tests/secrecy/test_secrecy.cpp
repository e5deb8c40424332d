// Secrets (ID and refresh tokens, admin tokens, passwords, API keys) must never reach a
// log line. Each flow below runs with such values in play; the collected lines (in this
// process and in the program's console output) are then searched for them.
#include "core/app_config.h"
#include "core/log.h"
#include "platform/encrypted_file_store.h"
#include "services/lang_service.h"
#include "support/wait.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace kivo;

namespace {
const QString kApiKey = QStringLiteral("AIzaSyTestKey0123456789abcdefghijklmno");
const QString kPassword = QStringLiteral("Correct-Horse-Battery-7");
const QString kIdToken = QStringLiteral("eyJhbGciOiJub25lIn0.eyJzdWIiOiJ1c2VyIn0.sig-test");
const QString kRefreshToken = QStringLiteral("AMf-vBrefresh-token-test-0123456789");
} // namespace

class TestSecrecy : public QObject {
    Q_OBJECT

    QString m_childOutput;

    void assertNoSecret(const QString &text)
    {
        for (const QString &secret : {kApiKey, kPassword, kIdToken, kRefreshToken}) {
            QVERIFY2(!text.contains(secret), qPrintable(QStringLiteral("a secret reached the log: ") + secret.left(6)));
            // Nor a recognisable part of one.
            QVERIFY2(!text.contains(secret.mid(4, 12)), qPrintable(secret.left(6)));
        }
    }

private Q_SLOTS:
    void initTestCase() { Log::setConsoleEnabled(false); }

    void startUpFlow()
    {
        // The program with a key in its configuration and in its environment.
        QTemporaryDir dir;
        const QString config = dir.filePath(QStringLiteral("config.json"));
        QFile f(config);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QStringLiteral("{\"api_key\": \"%1\", \"project_id\": \"kivo-test\"}").arg(kApiKey).toUtf8());
        f.close();
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KIVO_CONFIG"), config);
        env.insert(QStringLiteral("KIVO_DATA_DIR"), dir.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("KIVO_API_KEY"), kApiKey);
        p.setProcessEnvironment(env);
        p.start(qEnvironmentVariable("KIVO_PROGRAM"), {});
        QVERIFY(p.waitForFinished(30000));
        m_childOutput = QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError());
        QVERIFY(m_childOutput.contains(QStringLiteral("Main: settings are stored in")));
        assertNoSecret(m_childOutput);

        // A malformed configuration that holds the key: the complaint must not quote it.
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QStringLiteral("{\"api_key\": \"%1\", ").arg(kApiKey).toUtf8());
        f.close();
        AppConfig::loadFrom(config, QProcessEnvironment());
    }

    void settingsFlow()
    {
        // Secrets stored, read back, and the store's error paths taken.
        QTemporaryDir dir;
        auto store = createSettingsStore(dir.path());
        test::wait(store->write(QStringLiteral("mz_manual_session"),
                                QStringLiteral("{\"idToken\":\"%1\",\"refreshToken\":\"%2\"}").arg(kIdToken, kRefreshToken)));
        test::wait(store->write(QStringLiteral("mz_token_0"), kIdToken));
        QCOMPARE(test::wait(store->read(QStringLiteral("mz_token_0"))), kIdToken);
        QFile file(store->location());
        QVERIFY(file.open(QIODevice::ReadWrite));
        file.seek(8);
        file.write("xx");
        file.close();
        auto damaged = createSettingsStore(dir.path());
        QCOMPARE(test::wait(damaged->readAll()).size(), 0);

        LangService lang(store.get());
        test::wait(lang.setLocale(QStringLiteral("en")));
    }

    void noSecretInAnyLine()
    {
        const QString all = Log::lines().join(QLatin1Char('\n'));
        QVERIFY(!all.isEmpty());
        assertNoSecret(all);
        assertNoSecret(m_childOutput);
    }
};

QTEST_GUILESS_MAIN(TestSecrecy)
#include "test_secrecy.moc"

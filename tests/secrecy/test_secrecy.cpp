// Secrets (ID and refresh tokens, admin tokens, passwords, API keys) must never reach a
// log line. Each flow below runs with such values in play; the collected lines (in this
// process and in the program's console output) are then searched for them.
#include "backend/accounts_client.h"
#include "backend/document_database.h"
#include "core/app_config.h"
#include "core/log.h"
#include "peers/emulators.h"
#include "peers/peer_process.h"
#include "platform/encrypted_file_store.h"
#include "platform/linux/device_info_linux.h"
#include "platform/memory_settings_store.h"
#include "services/auth_service.h"
#include "services/lang_service.h"
#include "support/wait.h"

#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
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
    // Secrets that the flows met at run time (tokens the emulator issued).
    QStringList m_issued;

    void assertNoSecret(const QString &text)
    {
        QStringList secrets{kApiKey, kPassword, kIdToken, kRefreshToken, QString::fromLatin1(test::kEmulatorApiKey)};
        secrets << m_issued;
        for (const QString &secret : std::as_const(secrets)) {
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
        // Nothing beyond loopback, and the desktop settings of a private home.
        for (const char *origin : {"KIVO_ACCOUNTS_ORIGIN", "KIVO_SECURE_TOKEN_ORIGIN", "KIVO_FIRESTORE_ORIGIN", "KIVO_FUNCTIONS_URL"})
            env.insert(QLatin1String(origin), QStringLiteral("http://127.0.0.1:1"));
        env.insert(QStringLiteral("HOME"), dir.filePath(QStringLiteral("home")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("home/.config")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), dir.filePath(QStringLiteral("home/.local/share")));
        env.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("keyfile"));
        // A session of its own: the single-instance lock of another program's run is not its.
        const QString run = dir.filePath(QStringLiteral("home/run"));
        QVERIFY(QDir().mkpath(run));
        QVERIFY(QFile::setPermissions(run, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), run);
        p.setProcessEnvironment(env);
        p.start(qEnvironmentVariable("KIVO_PROGRAM"), {});
        QVERIFY(p.waitForStarted(10000));
        // The program runs until it is told to stop: read until start-up is over, then end it
        // the way the desktop does (SIGTERM runs the clean-up).
        QByteArray out;
        QElapsedTimer clock;
        clock.start();
        while (!out.contains("Main: started") && clock.elapsed() < 60000 && p.state() != QProcess::NotRunning) {
            p.waitForReadyRead(500);
            out += p.readAllStandardOutput();
        }
        p.terminate();
        if (!p.waitForFinished(10000))
            p.kill();
        p.waitForFinished(5000);
        out += p.readAllStandardOutput() + p.readAllStandardError();
        m_childOutput = QString::fromUtf8(out);
        QVERIFY2(m_childOutput.contains(QStringLiteral("Main: started")), qPrintable(m_childOutput.right(2000)));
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

    void authServiceFlow()
    {
        // Sign-up, sign-out, sign-in with a password, a wrong password, forced token
        // refreshes of the signed-in user and of a stored session, and a refused refresh.
        test::AuthEmulator authPeer;
        test::FirestoreEmulator dbPeer;
        QString error;
        QVERIFY2(dbPeer.start(test::peersDir() + QStringLiteral("/firestore.rules"), &error), qPrintable(error));
        QVERIFY2(authPeer.start(&error), qPrintable(error));
        AppConfig c;
        c.apiKey = QString::fromLatin1(test::kEmulatorApiKey);
        c.projectId = test::databaseProject();
        c.accountsOrigin = authPeer.accountsOrigin();
        c.secureTokenOrigin = authPeer.secureTokenOrigin();
        c.firestoreOrigin = dbPeer.origin();
        QTemporaryDir dir;
        QFile id(dir.filePath(QStringLiteral("machine-id")));
        QVERIFY(id.open(QIODevice::WriteOnly));
        id.write("00112233445566778899aabbccddeeff\n");
        id.close();
        const MachineIdDeviceInfo device(id.fileName());
        const QString sessionKey = QString::fromLatin1(AuthService::kManualSessionKey);
        auto settled = [](const AuthService &a) { return a.isInitialized() && a.backgroundTasks() == 0; };

        {
            MemorySettingsStore store;
            AccountsClient accounts(c, &store);
            DocumentDatabase database(c, &accounts);
            AuthService auth(c, &accounts, &database, &store, nullptr, &device);
            QTRY_VERIFY(settled(auth));
            const AccountUser created = test::wait(auth.signUpWithEmail(QStringLiteral("secrecy@example.com"), kPassword));
            m_issued << created.idToken << created.refreshToken;
            QTRY_VERIFY_WITH_TIMEOUT(settled(auth) && auth.profile(), 30000);
            test::wait(auth.signOut());
            QVERIFY_THROWS_EXCEPTION(AuthFailure, test::wait(auth.signInWithEmail(QStringLiteral("secrecy@example.com"),
                                                                                  kPassword + QStringLiteral("x"))));
            const AccountUser signedIn = test::wait(auth.signInWithEmail(QStringLiteral("secrecy@example.com"), kPassword));
            m_issued << signedIn.idToken << signedIn.refreshToken;
            QTRY_VERIFY_WITH_TIMEOUT(settled(auth) && auth.profile(), 30000);
            const auto fresh = test::wait(auth.getSafeIdTokenForService(true));
            QVERIFY(fresh);
            m_issued << *fresh << accounts.currentUser()->refreshToken;

            // The same account as a stored session, refreshed over the secure-token endpoint.
            const QJsonObject session{{"localId", signedIn.uid},
                                      {"email", signedIn.email},
                                      {"idToken", *fresh},
                                      {"refreshToken", accounts.currentUser()->refreshToken}};
            MemorySettingsStore sessionStore;
            sessionStore.values.insert(sessionKey, QString::fromUtf8(QJsonDocument(session).toJson()));
            AccountsClient sessionAccounts(c, &sessionStore);
            DocumentDatabase sessionDatabase(c, &sessionAccounts);
            AuthService restored(c, &sessionAccounts, &sessionDatabase, &sessionStore, nullptr, &device);
            QTRY_VERIFY_WITH_TIMEOUT(settled(restored) && restored.profile(), 30000);
            QVERIFY(test::wait(restored.getSafeIdTokenForService(true)));
            const QJsonObject after = QJsonDocument::fromJson(sessionStore.values.value(sessionKey).toUtf8()).object();
            m_issued << after.value("idToken").toString() << after.value("refreshToken").toString();
        }
        {
            // A refused refresh of a stored session, then the sign-out it leads to.
            MemorySettingsStore store;
            store.values.insert(sessionKey, QStringLiteral("{\"localId\":\"nobody\",\"idToken\":\"%1\",\"refreshToken\":\"%2\"}")
                                                .arg(kIdToken, kRefreshToken));
            AccountsClient accounts(c, &store);
            DocumentDatabase database(c, &accounts);
            AuthService auth(c, &accounts, &database, &store, nullptr, &device);
            QTRY_VERIFY_WITH_TIMEOUT(settled(auth), 30000);
            QVERIFY(!auth.uid()); // the database refused the token, the refresh failed: signed out
        }
        const QString all = Log::lines().join(QLatin1Char('\n'));
        QVERIFY(all.contains(QStringLiteral("AuthService: Token refreshed successfully")));
        QVERIFY(all.contains(QStringLiteral("AuthService: Token refresh failed")));
        // Nothing was even masked: a mask means the code tried to log a secret.
        for (const QString &line : Log::lines()) {
            if (line.startsWith(QStringLiteral("AuthService")))
                QVERIFY2(!line.contains(QStringLiteral("***")), qPrintable(line));
        }
        m_issued.removeAll(QString());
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

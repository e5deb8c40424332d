// The services that read settings at start, made by the service tree on the keyring store,
// against a real gnome-keyring (scripts/with_keyring.sh) stopped at the start and resumed:
// nothing is made or decided from a value that could not be read, and once the keyring
// answers every service holds the stored values, with the user's own change of the
// meantime over them.
#include "store_fixture.h"

#include "app/service_tree.h"
#include "core/log.h"
#include "panel/panel_peer.h"
#include "peers/functions_peer.h"
#include "peers/peer_process.h"
#include "platform/encrypted_file_store.h"
#include "services/auth_service.h"
#include "services/lang_service.h"
#include "services/marzban_service.h"
#include "services/remote_config_service.h"
#include "services/vpn_provider.h"
#include "support/null_platform.h"
#include "support/wait.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QJsonArray>
#include <QJsonDocument>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

using namespace kivo;
using namespace kivo::test;
using namespace std::chrono_literals;

namespace {

// The settings file of an earlier run, then an app started while the keyring's daemon is
// stopped: its service tree on the keyring store, with no desktop, no engines and no
// backend beyond the functions peer.
struct SealedStart {
    QTemporaryDir dir;
    qint64 daemon = 0;
    EncryptedFileStore *store = nullptr;
    std::unique_ptr<ServiceTree> tree;

    ~SealedStart()
    {
        tree.reset();
        if (daemon > 0)
            ::kill(pid_t(daemon), SIGCONT);
    }

    bool start(const QList<std::pair<QString, QString>> &stored, const AppConfig &base)
    {
        for (const auto &[key, value] : stored) {
            if (runProbe({dir.path(), QStringLiteral("write"), key, value}) != 0)
                return false;
        }
        daemon = stopKeyringDaemon();
        if (daemon <= 0)
            return false;
        AppConfig c = base;
        c.dataDir = dir.path();
        c.engineDir = dir.filePath(QStringLiteral("no-engines"));
        ServicePlatform platform;
        platform.store = createSettingsStore(dir.path());
        store = qobject_cast<EncryptedFileStore *>(platform.store.get());
        platform.proxy = std::make_unique<NullSystemProxy>();
        platform.sweep = std::make_unique<NullEngineSweep>();
        platform.engine = EngineServiceOptions::fromConfig(c);
        platform.engine.workDir = dir.filePath(QStringLiteral("xray"));
        tree = std::make_unique<ServiceTree>(c, std::move(platform));
        tree->startBackend();
        return store && wait(tree->remoteConfigService().init());
    }

    // The keyring answers again; the store asks at once.
    bool resume()
    {
        const bool resumed = ::kill(pid_t(daemon), SIGCONT) == 0;
        daemon = 0;
        store->setKeyRetryInterval(0ms);
        return resumed;
    }

    QString readBack(const QString &key)
    {
        QByteArray out;
        return runProbe({dir.path(), QStringLiteral("read"), key}, &out) == 0 ? QString::fromUtf8(out) : QString();
    }
};

} // namespace

class TestSettingsSealed : public QObject {
    Q_OBJECT
    FunctionsPeer m_functions;
    PanelPeer m_panel;

    AppConfig config() const
    {
        AppConfig c;
        c.apiKey = QStringLiteral("sealed-settings-test-key-5d2c81");
        c.projectId = QStringLiteral("demo-kivo");
        c.functionsUrl = m_functions.baseUrl();
        const QString nowhere = QStringLiteral("http://127.0.0.1:%1").arg(freeLoopbackPort());
        c.accountsOrigin = nowhere;
        c.secureTokenOrigin = nowhere;
        c.firestoreOrigin = nowhere;
        c.panelCaFile = m_panel.caFile();
        return c;
    }

private Q_SLOTS:
    void initTestCase()
    {
        Log::setConsoleEnabled(qEnvironmentVariableIsSet("KIVO_TEST_LOG"));
        QVERIFY(m_functions.start());
        m_functions.acceptAnyToken(true);
        QString error;
        QVERIFY2(m_panel.start(&error), qPrintable(error));
        m_panel.acceptToken(QStringLiteral("panel-admin-token-0"));
        m_functions.setPublicConfig(QJsonObject{
            {QStringLiteral("marzban_servers"),
             QJsonArray{QJsonObject{{QStringLiteral("name"), QStringLiteral("Panel A")},
                                    {QStringLiteral("url"), m_panel.baseUrl()},
                                    {QStringLiteral("inbounds"), QJsonArray{QStringLiteral("VLESS TCP REALITY")}}}}},
        });
    }

    void init() { Log::clear(); }

    // A guest: the panel account's name, the link index, the connection settings and the
    // language.
    void servicesTakeTheStoredValuesWhenTheKeyComesBack()
    {
        const QList<std::pair<QString, QString>> stored{
            {QStringLiteral("mz_username"), QStringLiteral("ustored01")}, // the guest's panel account
            {QStringLiteral("mz_server_ip_index"), QStringLiteral("1")},
            {QStringLiteral("kill_switch"), QStringLiteral("true")},
            {QStringLiteral("auto_connect"), QStringLiteral("true")},
            {QStringLiteral("wifi_protection"), QStringLiteral("false")},
            {QStringLiteral("bypass_domains"), QStringLiteral("example.org")},
            {QStringLiteral("app_lang"), QStringLiteral("en")},
        };
        SealedStart app;
        QVERIFY(app.start(stored, config()));
        LangService &lang = app.tree->langService();
        VpnProvider &vpn = app.tree->vpnProvider();
        MarzbanService &marzban = app.tree->marzbanService();
        QSignalSpy steps(&vpn, &VpnProvider::connectStepFinished);
        QTRY_VERIFY_WITH_TIMEOUT(app.store->isHeldInMemory() && lang.isLoaded(), 30000);

        // Nothing known yet: the defaults show, and nothing is decided from them.
        QCOMPARE(lang.locale(), QStringLiteral("ru"));
        QVERIFY(!vpn.killSwitch());
        QVERIFY(!vpn.autoConnect());
        QVERIFY(vpn.bypassDomains().isEmpty());
        // The guest's panel account cannot be known: the connect fails and says why, and
        // no account is made on the panel.
        wait(vpn.toggle());
        QCOMPARE(vpn.status(), VpnStatus::error);
        QVERIFY2(vpn.errorMessage() && vpn.errorMessage()->contains(QStringLiteral("The settings cannot be read now")),
                 qPrintable(vpn.errorMessage().value_or(QString())));
        QVERIFY(Log::lines().filter(QStringLiteral("MarzbanService: Syncing server")).isEmpty());
        QCOMPARE(m_panel.requestLines(), QStringList());
        // The user's own change meanwhile.
        wait(vpn.setWifiProtection(true));
        QCOMPARE(steps.count(), 1);

        QVERIFY(app.resume());
        QTRY_VERIFY_WITH_TIMEOUT(!app.store->isHeldInMemory(), 20000);

        // Every service holds the stored values now, the user's change over them.
        QTRY_COMPARE(lang.locale(), QStringLiteral("en"));
        QTRY_VERIFY(vpn.killSwitch());
        QVERIFY(vpn.autoConnect());
        QCOMPARE(vpn.bypassDomains(), QStringList{QStringLiteral("example.org")});
        QVERIFY(vpn.wifiProtection());
        QCOMPARE(marzban.currentLinkIndex(), 1);
        // The auto-connect the stored settings ask for runs now, with the stored account
        // (no admin token for a guest, no engine here: it ends in the error state).
        QTRY_COMPARE_WITH_TIMEOUT(steps.count(), 2, 30000);
        const QStringList syncs = Log::lines().filter(QStringLiteral("MarzbanService: Syncing server"));
        QVERIFY(!syncs.isEmpty());
        for (const QString &line : syncs)
            QCOMPARE(line, QStringLiteral("MarzbanService: Syncing server Panel A (User: ustored01)..."));
        for (const PanelPeer::Request &r : m_panel.requests()) {
            if (r.path.startsWith(QLatin1String("/api/user")))
                QVERIFY2(r.path.startsWith(QLatin1String("/api/user/ustored01")), qPrintable(r.path));
        }

        // The file: the stored values stand, the change of the meantime is saved.
        for (const auto &[key, value] : stored)
            QCOMPARE(app.readBack(key), key == QLatin1String("wifi_protection") ? QStringLiteral("true") : value);
    }

    // A signed-in user: not taken for nobody while the key cannot be had (so the stored
    // link is not dropped as a previous user's), and signed in again once it can.
    void signedInUserComesBackWithTheKey()
    {
        const QString link = QStringLiteral("vless://0f6ca4a4-1c6e-4c8e-9a38-6c1f2f0e6d11@127.0.0.1:443?security=tls#Stored");
        const QString user = QString::fromUtf8(QJsonDocument(QJsonObject{
            {QStringLiteral("uid"), QStringLiteral("storedUser0001")},
            {QStringLiteral("email"), QStringLiteral("stored@example.com")},
            {QStringLiteral("idToken"), QStringLiteral("stored-id-token-3e9a")},
            {QStringLiteral("refreshToken"), QStringLiteral("stored-refresh-token-77c1")},
            {QStringLiteral("expiresAt"), QDateTime::currentMSecsSinceEpoch() + 3600000},
        }).toJson(QJsonDocument::Compact));
        SealedStart app;
        QVERIFY(app.start({{QStringLiteral("auth_user"), user}, {QStringLiteral("mz_vless_link"), link}}, config()));
        AuthService &auth = app.tree->authService();
        VpnProvider &vpn = app.tree->vpnProvider();
        QTRY_VERIFY_WITH_TIMEOUT(app.store->isHeldInMemory() && auth.isInitialized(), 30000);
        QVERIFY(!auth.uid());
        QVERIFY(!auth.userKnown());
        QVERIFY(!vpn.currentLink());

        QVERIFY(app.resume());
        QTRY_COMPARE_WITH_TIMEOUT(auth.uid(), std::optional<QString>(QStringLiteral("storedUser0001")), 20000);
        QTRY_VERIFY(auth.userKnown());
        QTRY_COMPARE(vpn.currentLink(), std::optional<QString>(link));
        QCOMPARE(vpn.locationName(), QStringLiteral("Stored"));
        QTRY_VERIFY_WITH_TIMEOUT(auth.backgroundTasks() == 0, 30000);
        QCOMPARE(app.readBack(QStringLiteral("mz_vless_link")), link);
        QCOMPARE(app.readBack(QStringLiteral("auth_user")), user);
    }
};

QTEST_GUILESS_MAIN(TestSettingsSealed)
#include "test_settings_sealed.moc"

// Answers a hostile or broken peer gives, against every client of the backend and the
// panels (the Auth and Firestore emulators and the functions peer behind relays that
// inject the answers, the panel peer over HTTPS scripted): a redirect is refused and
// nothing reaches the origin it names; an answer of 10 MB and one that trickles a byte a
// second both fail within their bounds. A connect that meets such a panel fails, keeps
// nothing of the answer, and the next toggle is not ignored.
#include "demo_stack.h"

#include "backend/accounts_client.h"
#include "backend/document_database.h"
#include "core/log.h"
#include "peers/emulators.h"
#include "peers/fault_relay.h"
#include "platform/memory_settings_store.h"
#include "services/app_dio.h"
#include "services/marzban_service.h"
#include "services/remote_config_service.h"
#include "services/vpn_provider.h"
#include "support/provider_rig.h"
#include "support/wait.h"

#include <QJsonDocument>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <functional>
#include <memory>

using namespace kivo;
using namespace kivo::test;
using namespace std::chrono_literals;

namespace {

const QString kUser = QStringLiteral("kivo_user");
const QString kUserPath = QStringLiteral("/api/user/kivo_user");
const QString kPassword = QStringLiteral("Pw-Hostile-24680");
constexpr qint64 kGiB = 1073741824;
constexpr qsizetype kFlood = 10 * 1024 * 1024;

// The origin a redirect names: another loopback address, where every connection is counted.
class OtherOrigin {
public:
    bool start()
    {
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
            while (QTcpSocket *s = m_server.nextPendingConnection()) {
                ++m_connections;
                s->abort();
                s->deleteLater();
            }
        });
        return m_server.listen(QHostAddress(QStringLiteral("127.0.0.2")), 0);
    }
    QByteArray url(const QByteArray &scheme, const QByteArray &path) const
    {
        return scheme + "://127.0.0.2:" + QByteArray::number(m_server.serverPort()) + path;
    }
    int connections() const { return m_connections; }

private:
    QTcpServer m_server;
    int m_connections = 0;
};

// A panel account as the panel answers it, with one link of `linkBytes` bytes.
QByteArray accountWithLink(qsizetype linkBytes)
{
    const QString link = QStringLiteral("vless://") + QString(linkBytes, QLatin1Char('a'));
    const QJsonObject account{{QStringLiteral("username"), kUser},
                              {QStringLiteral("status"), QStringLiteral("active")},
                              {QStringLiteral("used_traffic"), 0},
                              {QStringLiteral("data_limit"), DemoStack::kFreeLimitGb * kGiB},
                              {QStringLiteral("links"), QJsonArray{link}}};
    return QJsonDocument(account).toJson(QJsonDocument::Compact);
}

// How one call ended.
struct Ending {
    bool done = false;
    QString failure; // empty: it succeeded
};

template <typename T>
QCoro::Task<> record(QCoro::Task<T> task, std::shared_ptr<Ending> ending)
{
    try {
        co_await std::move(task);
    } catch (const std::exception &e) {
        ending->failure = errorText(e);
        if (ending->failure.isEmpty())
            ending->failure = QStringLiteral("failed");
    }
    ending->done = true;
}

bool logged(const QString &text)
{
    for (const QString &l : Log::lines()) {
        if (l.contains(text))
            return true;
    }
    return false;
}

} // namespace

class TestHostileAnswers : public QObject {
    Q_OBJECT

    DemoStack stack;
    AuthEmulator auth;
    FirestoreEmulator db;
    FaultRelay authRelay, dbRelay, functionsRelay;
    OtherOrigin other;
    AnyIdToken tokens;

    // The backend's clients reach their peers through the relays.
    AppConfig config()
    {
        AppConfig c = emulatorConfig(authRelay.origin(), dbRelay.origin(), functionsRelay.origin());
        c.panelCaFile = stack.panel().caFile();
        return c;
    }

    // One call of the client `which` ("functions", "accounts", "documents", "panel"),
    // started; `services` keeps what it needs alive.
    struct Call {
        std::shared_ptr<Ending> ending = std::make_shared<Ending>();
        std::unique_ptr<MemorySettingsStore> store = std::make_unique<MemorySettingsStore>();
        std::unique_ptr<AccountsClient> accounts;
        std::unique_ptr<DocumentDatabase> database;
        std::unique_ptr<AppDio> dio;
        std::unique_ptr<RemoteConfigService> remote;
        std::unique_ptr<MarzbanService> marzban;
        QCoro::Task<> task;
    };

    // `mail`: the accounts' call is a password-reset mail, whose answer needs nothing (a
    // sign-in fails on an answer without its tokens).
    std::unique_ptr<Call> start(const QString &which, bool mail = false)
    {
        auto c = std::make_unique<Call>();
        const AppConfig cfg = config();
        if (which == QLatin1String("functions")) {
            c->dio = std::make_unique<AppDio>(cfg, &tokens);
            c->task = record(c->dio->callFunction(QStringLiteral("getPublicConfig"), {}), c->ending);
        } else if (which == QLatin1String("accounts")) {
            c->accounts = std::make_unique<AccountsClient>(cfg, c->store.get());
            c->task = mail ? record(c->accounts->sendPasswordResetEmail(m_email), c->ending)
                           : record(c->accounts->signInWithEmailAndPassword(m_email, kPassword), c->ending);
        } else if (which == QLatin1String("documents")) {
            // Signed in first, so that the refused request carries an ID token.
            c->accounts = std::make_unique<AccountsClient>(cfg, c->store.get());
            wait(c->accounts->signInWithEmailAndPassword(m_email, kPassword));
            c->database = std::make_unique<DocumentDatabase>(cfg, c->accounts.get());
            c->task = record(c->database->get({QStringLiteral("users"), c->accounts->currentUser()->uid}), c->ending);
        } else {
            AppConfig panelConfig = stack.config(stack.newDataDir());
            c->store->values.insert(QStringLiteral("mz_username"), kUser);
            c->dio = std::make_unique<AppDio>(panelConfig, &tokens);
            c->remote = std::make_unique<RemoteConfigService>(c->dio.get());
            if (!wait(c->remote->init()))
                qWarning("the remote configuration did not load");
            c->marzban = std::make_unique<MarzbanService>(panelConfig, c->store.get(), c->dio.get());
            c->marzban->updateServers(c->remote->servers());
            c->task = record(panelSync(c->marzban.get()), c->ending);
        }
        return c;
    }

    // The panel service logs its panels' failures; a sync that got no account fails here.
    static QCoro::Task<> panelSync(MarzbanService *marzban)
    {
        const MarzbanUser user = co_await marzban->syncUser(false, DemoStack::kFreeLimitGb * kGiB);
        if (user.links.isEmpty())
            throw AppException(QStringLiteral("no account from the panel"));
    }

    // The next answer of `which` to its call is `fault`.
    void inject(const QString &which, FaultRelay::Fault fault, PanelPeer::Answer panelAnswer)
    {
        if (which == QLatin1String("panel")) {
            stack.panel().script("GET", kUserPath, panelAnswer, -1);
            return;
        }
        FaultRelay &relay = which == QLatin1String("functions") ? functionsRelay
                            : which == QLatin1String("accounts") ? authRelay
                                                                 : dbRelay;
        fault.pathContains = which == QLatin1String("functions") ? QStringLiteral("/getPublicConfig")
                             : which == QLatin1String("accounts") ? QStringLiteral("accounts:s")
                                                                  : QStringLiteral("/documents/users/");
        fault.times = -1;
        relay.addFault(fault);
    }

    // Every later answer of `which` to its call is a 200 with `body`, trickled or at once.
    void injectAnswer(const QString &which, const QByteArray &body, bool trickle)
    {
        FaultRelay::Fault fault;
        fault.action = trickle ? FaultRelay::Action::Trickle : FaultRelay::Action::Respond;
        fault.status = 200;
        fault.body = body;
        PanelPeer::Answer answer;
        answer.body = body;
        answer.trickle = trickle;
        inject(which, fault, answer);
    }

    static void clients()
    {
        QTest::addColumn<QString>("which");
        QTest::newRow("panel") << "panel";
        QTest::newRow("functions") << "functions";
        QTest::newRow("accounts") << "accounts";
        QTest::newRow("documents") << "documents";
    }

    QString m_email;

private Q_SLOTS:
    void initTestCase()
    {
        Log::setConsoleEnabled(qEnvironmentVariableIsSet("KIVO_TEST_LOG"));
        QString error;
        QVERIFY2(stack.start(false, &error), qPrintable(error));
        QVERIFY2(db.start(peersDir() + QStringLiteral("/firestore.rules"), &error), qPrintable(error));
        QVERIFY2(auth.start(&error), qPrintable(error));
        QVERIFY(authRelay.start(auth.port()));
        QVERIFY(dbRelay.start(db.port()));
        QVERIFY(functionsRelay.start(stack.functions().port()));
        QVERIFY(other.start());
        m_email = QStringLiteral("hostile%1@example.com").arg(QCoreApplication::applicationPid());
        MemorySettingsStore store;
        AccountsClient signUp(config(), &store);
        wait(signUp.createUserWithEmailAndPassword(m_email, kPassword));
    }

    void init()
    {
        authRelay.clearFaults();
        dbRelay.clearFaults();
        functionsRelay.clearFaults();
        stack.panel().clearUsers();
        stack.panel().clearScripts();
        stack.panel().clearRequests();
        stack.panel().setLinkTemplates({stack.link()});
        stack.functions().clearScripts();
        Log::clear();
    }

    // The tokens of these requests (the panel's admin token, the user's ID token) would
    // go along to whatever origin the answer names.
    void redirectsAreRefused_data()
    {
        QTest::addColumn<QString>("which");
        QTest::addColumn<int>("status");
        QTest::newRow("panel, 302") << "panel" << 302;
        QTest::newRow("panel, 307") << "panel" << 307;
        QTest::newRow("functions, 302") << "functions" << 302;
        QTest::newRow("functions, 307") << "functions" << 307;
        QTest::newRow("accounts, 302") << "accounts" << 302;
        QTest::newRow("accounts, 308") << "accounts" << 308;
        QTest::newRow("documents, 301") << "documents" << 301;
        QTest::newRow("documents, 302") << "documents" << 302;
    }

    void redirectsAreRefused()
    {
        QFETCH(QString, which);
        QFETCH(int, status);
        const int before = other.connections();
        FaultRelay::Fault fault;
        fault.action = FaultRelay::Action::Respond;
        fault.status = status;
        fault.location = other.url("http", "/elsewhere?x=1");
        PanelPeer::Answer answer;
        answer.status = status;
        answer.headers = {{"Location", other.url("https", "/api/user/kivo_user")}};
        inject(which, fault, answer);

        auto call = start(which);
        QVERIFY(QTest::qWaitFor([&] { return call->ending->done; }, 20000));
        QVERIFY2(!call->ending->failure.isEmpty(), "the call took the redirect's answer");
        QTest::qWait(200); // a connection to the other origin would be made by now
        QCOMPARE(other.connections(), before);
        const QString refused = QStringLiteral("Redirect refused: status code %1").arg(status);
        if (which == QLatin1String("panel") || which == QLatin1String("functions"))
            QVERIFY2(logged(refused), qPrintable(Log::lines().join(QLatin1Char('\n'))));
    }

    void oversizedAnswersFail_data() { clients(); }

    void oversizedAnswersFail()
    {
        QFETCH(QString, which);
        injectAnswer(which, accountWithLink(kFlood), false);

        auto call = start(which, true);
        QVERIFY(QTest::qWaitFor([&] { return call->ending->done; }, 20000));
        QVERIFY2(!call->ending->failure.isEmpty(), "the call took an answer of 10 MB");
        if (which == QLatin1String("panel") || which == QLatin1String("functions"))
            QVERIFY2(logged(QStringLiteral("the answer is larger than 1048576 bytes")),
                     qPrintable(Log::lines().join(QLatin1Char('\n'))));
    }

    // Each answer trickles a byte a second, well under every gap time-out; all four run
    // at once and each ends at its client's bound for the whole exchange.
    void trickledAnswersEndAtTheirBound()
    {
        // The documents' call signs in first, before the accounts' answers trickle.
        const QStringList all{QStringLiteral("documents"), QStringLiteral("panel"), QStringLiteral("functions"),
                              QStringLiteral("accounts")};
        const QByteArray slow = accountWithLink(200);
        std::vector<std::unique_ptr<Call>> calls;
        for (const QString &which : all) {
            injectAnswer(which, slow, true);
            calls.push_back(start(which));
        }
        // The panel's bound is 30 s, the backend's 15 s; the trickle would take 200 s.
        QVERIFY(QTest::qWaitFor([&] {
            return std::all_of(calls.begin(), calls.end(), [](const auto &c) { return c->ending->done; });
        }, 60000));
        for (const auto &c : calls)
            QVERIFY2(!c->ending->failure.isEmpty(), "a trickled answer was taken");
        QVERIFY2(logged(QStringLiteral("API error (null): Receive timeout: the answer was not complete within 30000 ms")),
                 qPrintable(Log::lines().join(QLatin1Char('\n'))));
        QVERIFY2(logged(QStringLiteral("'getPublicConfig' error: null Receive timeout: the answer was not complete within 15000 ms")),
                 qPrintable(Log::lines().join(QLatin1Char('\n'))));
    }

    // The connect meets the panel's answer: it fails, the link of the answer is not
    // kept, and the toggle afterwards starts a new connect.
    void connectAgainstABadPanel_data()
    {
        QTest::addColumn<bool>("trickle");
        QTest::newRow("an answer of 10 MB") << false;
        QTest::newRow("an answer a byte a second") << true;
    }

    void connectAgainstABadPanel()
    {
        QFETCH(bool, trickle);
        auto r = std::make_unique<ProviderRig>();
        r->store.values.insert(QStringLiteral("mz_username"), kUser);
        r->config = stack.config(stack.newDataDir());
        r->platform = stack.platform(r->config);
        r->platform.engine.engineDir = r->config.dataDir + QStringLiteral("/no-engines");
        VpnProvider::Options options = VpnProvider::Options::fromConfig(r->config);
        QVERIFY(r->build(options));
        // The start-up synchronisation meets the good panel.
        QVERIFY(QTest::qWaitFor([&] { return r->marzban->lastUser().has_value(); }, 15000));
        const QString goodLink = r->stored("mz_vless_link");
        QCOMPARE(goodLink, stack.link());

        PanelPeer::Answer answer;
        answer.body = accountWithLink(trickle ? 300 : kFlood);
        answer.trickle = trickle;
        stack.panel().script("GET", kUserPath, answer, -1);
        auto first = r->vpn->toggle();
        QCOMPARE(r->vpn->status(), VpnStatus::connecting);
        // Both attempts, each at most the panel's 30 s bound, and the pause between them.
        QVERIFY(QTest::qWaitFor([&] { return r->vpn->status() != VpnStatus::connecting; }, 75000));
        QCOMPARE(r->vpn->status(), VpnStatus::error);
        QVERIFY(!r->vpn->isBusy());
        QCOMPARE(r->stored("mz_vless_link"), goodLink);
        QCOMPARE(r->vpn->currentLink().value_or(QString()), goodLink);

        stack.panel().clearScripts();
        auto second = r->vpn->toggle();
        QCOMPARE(r->vpn->status(), VpnStatus::connecting);
        QVERIFY(QTest::qWaitFor([&] { return !r->vpn->isBusy(); }, 30000));
    }
};

QTEST_GUILESS_MAIN(TestHostileAnswers)
#include "tst_hostile_answers.moc"

// The connection controller against the functions peer (remote configuration, admin
// tokens) and the panel peer over HTTPS; where a case needs a real connection, the
// stand-in engine tunnels to the local VLESS+TLS server and the private desktop's proxy
// is set. Elsewhere the engine folder is empty, so a start fails with
// "xray executable not found" — which tells a connect that reached the engine from one
// the controller stopped before it.
#include "demo_stack.h"

#include "core/log.h"
#include "services/marzban_service.h"
#include "services/vpn_provider.h"
#include "services/vpn_windows_service.h"
#include "support/provider_rig.h"
#include "support/wait.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>

#include <csignal>
#include <limits>

using namespace kivo;
using namespace kivo::test;
using namespace std::chrono_literals;

namespace {

// The panel username every rig stores under mz_username unless a case stores its own; userReads
// counts only panel reads of this name.
const QString kUser = QStringLiteral("kivo_user");
// One GiB in bytes (2^30). The free limit and the byte expectations in the limit cases are built
// from it.
constexpr qint64 kGiB = 1073741824;
// DemoStack's free limit, given in GB, turned into bytes. It serves as the panel's data_limit in
// the limit rows and as the freeLimit() a fresh install reads from the remote configuration.
constexpr qint64 kFreeLimit = DemoStack::kFreeLimitGb * kGiB;
using StoredValues = QMap<QString, QString>;
using Counters = QMap<QString, qint64>;
// Expected error of a connect that the controller let through: with the engine folder missing, the
// start fails with this text, while a refused connect carries its own reason instead.
const QString kEngineMissing = QStringLiteral("Exception: xray executable not found");

// Counts the captured log lines that begin with the prefix. init clears the log before each case,
// so counts cover only the running case.
int linesStartingWith(const QString &prefix)
{
    // Counted as int because the callers compare it against small literal counts.
    int n = 0;
    for (const QString &l : Log::lines())
        n += l.startsWith(prefix) ? 1 : 0;
    return n;
}

QString withFragment(QString link, const QString &fragment)
{
    return link.left(link.indexOf(QLatin1Char('#')) + 1) + fragment;
}

// The value stored under mz_manual_session for a signed-in user: compact JSON with only localId.
// Example: sessionOf("bobUid000002") gives {"localId":"bobUid000002"}.
QString sessionOf(const QString &uid)
{
    return QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("localId"), uid}}).toJson(QJsonDocument::Compact));
}

// Locks the desktop's KDE proxy file down as a whole while it lives, as an administrator
// would: every write of the system proxy then fails.
class LockedKdeProxy {
public:
    // Reads the current file (nothing if it cannot be opened), then rewrites it with "[$i]" on its
    // own first line ahead of the old content. For KConfig that marker makes the whole file
    // immutable, so the proxy writes the provider attempts are refused.
    explicit LockedKdeProxy(const QString &home) : m_file(home + QStringLiteral("/.config/kioslaverc"))
    {
        // When the open fails, m_before stays empty.
        if (m_file.open(QIODevice::ReadOnly))
            m_before = m_file.readAll();
        // The file must be closed before write() opens it again; QFile::open on a device that is
        // already open returns false.
        m_file.close();
        // The old content follows the marker unchanged, so the desktop's settings stay as they
        // were; only their writability changes.
        write("[$i]\n" + m_before);
    }
    // Writes the saved bytes back, which removes the marker. The cases hold the lock in an inner
    // block so the toggles after it find the file writable again.
    ~LockedKdeProxy() { write(m_before); }
    // True only when the file opens and starts with the marker.
    bool isLocked()
    {
        // The comma expression closes the file on the success path while keeping the result true.
        return m_file.open(QIODevice::ReadOnly) && m_file.readAll().startsWith("[$i]") && (m_file.close(), true);
    }

private:
    // Truncates and writes in one go. A failed open is not reported; close runs on either path.
    void write(const QByteArray &content)
    {
        if (m_file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            m_file.write(content);
        m_file.close();
    }
    // The kioslaverc under the desktop's home that the constructor locks and the destructor
    // restores.
    QFile m_file;
    // The file's bytes as they were before the lock, written back by the destructor.
    QByteArray m_before;
};

} // namespace

// All cases share one DemoStack started in initTestCase. init resets the panel's users, scripts,
// requests, links and inbounds, the functions' scripts, the desktop proxy and the log; cleanup
// requires that no engine still holds its ports.
class TestVpnProvider : public QObject {
    Q_OBJECT

    DemoStack stack;

    // Builds a provider over an in-memory store seeded with stored. engine=false points the engine
    // folder at a "no-engines" path under the data dir, so any start fails with kEngineMissing.
    // tweak may change the options before build.
    std::unique_ptr<ProviderRig> rig(QMap<QString, QString> stored = {}, bool engine = false,
                                     const std::function<void(VpnProvider::Options &)> &tweak = {})
    {
        // A new data dir per rig keeps the engine work folders of different cases apart.
        auto r = std::make_unique<ProviderRig>();
        // Insert only when absent, so a case that stores mz_username itself keeps its own value.
        if (!stored.contains(QStringLiteral("mz_username")))
            stored.insert(QStringLiteral("mz_username"), kUser);
        r->store.values = stored;
        r->config = stack.config(stack.newDataDir());
        r->platform = stack.platform(r->config);
        // Cases passing engine=true keep the stack's engine folder and reach a real connection.
        if (!engine)
            r->platform.engine.engineDir = r->config.dataDir + QStringLiteral("/no-engines");
        VpnProvider::Options options = VpnProvider::Options::fromConfig(r->config);
        if (tweak)
            tweak(options);
        // A failed remote load is only warned about: the rig is still returned, and cases that
        // test the defaults go on with it.
        if (!r->build(options))
            qWarning("the remote configuration did not load");
        return r;
    }

    // The start-up synchronisation has ended, one way or the other.
    static bool settled(const ProviderRig &r)
    {
        // Waits up to 15 s for the start-up sync to finish, either with a synced panel user or
        // with a logged SyncUser failure. Returns false on timeout, which the QVERIFY around each
        // call turns into a failure.
        return QTest::qWaitFor([&] {
            return r.marzban->lastUser().has_value() || linesStartingWith(QStringLiteral("VpnProvider: SyncUser failed")) > 0;
        }, 15000);
    }

    // Panel request lines for GET /api/user/kivo_user, matched as a substring. Cases compare the
    // count before and after one step to learn how many reads that step made.
    QStringList userReads()
    {
        return stack.panel().requestLines().filter(QStringLiteral("GET /api/user/") + kUser);
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Console logging stays off unless KIVO_TEST_LOG is set; the captured lines are checked
        // either way.
        Log::setConsoleEnabled(qEnvironmentVariableIsSet("KIVO_TEST_LOG"));
        QString error;
        QVERIFY2(stack.start(false, &error), qPrintable(error));
    }

    void init()
    {
        // The panel peer keeps its state across cases, so users, scripted answers and the request
        // log are emptied before each case.
        stack.panel().clearUsers();
        stack.panel().clearScripts();
        stack.panel().clearRequests();
        // By default a panel account gets exactly the local server's link and one inbound; cases
        // that need no links or two links replace these.
        stack.panel().setLinkTemplates({stack.link()});
        stack.panel().setInbounds({QStringLiteral("VLESS TCP REALITY")});
        stack.functions().clearScripts();
        // Puts the private desktop's proxy back to the user's setting, so a case that ended
        // connected or locked does not leak into the next.
        stack.desktop().setUserProxy();
        Log::clear();
    }

    void cleanup()
    {
        // An engine still holding its ports after a case fails that case here, within 5 s.
        QVERIFY2(QTest::qWaitFor([] { return DemoStack::enginePortsFree(); }, 5000), "an engine outlived its test");
    }

    // --- the connect step ------------------------------------------------------------

    void limitDecidesBeforeTheEngine_data()
    {
        QTest::addColumn<QJsonValue>("dataLimit");
        QTest::addColumn<QString>("panelStatus");
        QTest::addColumn<qint64>("used");
        QTest::addColumn<bool>("premium");
        QTest::addColumn<QString>("error");
        // A panel status of "limited" refuses the connect even though only 100 bytes are used.
        QTest::newRow("free, panel says limited") << QJsonValue(kFreeLimit) << "limited" << qint64(100) << false << "limit_reached";
        // Used traffic equal to the limit also refuses: the limit counts as reached at equality.
        QTest::newRow("free, used exactly the limit") << QJsonValue(kFreeLimit) << "active" << kFreeLimit << false << "limit_reached";
        // One byte under the limit passes, so the connect reaches the engine and fails on the
        // missing executable.
        QTest::newRow("free, one byte under") << QJsonValue(kFreeLimit) << "active" << kFreeLimit - 1 << false << kEngineMissing;
        // Premium with no data limit (JSON null) is let through despite 5 GiB used.
        QTest::newRow("premium, far over") << QJsonValue(QJsonValue::Null) << "active" << 5 * kGiB << true << kEngineMissing;
    }

    // Each row decides a connect from the panel's answer alone. Both rounds must read the user
    // from the panel once and end in error with no engine and nothing busy.
    void limitDecidesBeforeTheEngine()
    {
        QFETCH(QJsonValue, dataLimit);
        QFETCH(QString, panelStatus);
        QFETCH(qint64, used);
        QFETCH(bool, premium);
        QFETCH(QString, error);
        stack.panel().putUser(kUser, dataLimit, panelStatus, used);
        auto r = rig();
        QVERIFY(settled(*r));

        // A second round shows that the error state of the first does not block or short-cut the
        // next toggle.
        for (int round = 1; round <= 2; ++round) { // a later toggle tries again
            const qsizetype reads = userReads().size();
            wait(r->vpn->toggle(premium));
            QCOMPARE(r->vpn->status(), VpnStatus::error);
            QCOMPARE(r->vpn->errorMessage().value_or(QString()), error);
            QVERIFY(!r->vpn->isBusy());
            QVERIFY(!r->vpn->windowsService().enginePid());
            QCOMPARE(userReads().size(), reads + 1);
            const int attempts = linesStartingWith(QStringLiteral("VpnProvider: Connection attempt"));
            // A connect that reaches the engine logs two attempts, so after round 2 there are 4
            // such lines; a refused connect logs none.
            QCOMPARE(attempts, error == kEngineMissing ? 2 * round : 0);
        }
        // Both second attempts, one per round, failed with the engine error and nothing else.
        if (error == kEngineMissing)
            QCOMPARE(linesStartingWith(QStringLiteral("VpnProvider: Connection attempt 2 failed: ") + kEngineMissing), 2);
    }

    // The first toggle is started without being awaited; it already reports connecting when
    // toggle() hands back its task.
    void toggleWhileConnectingIsIgnored()
    {
        auto r = rig();
        QVERIFY(settled(*r));
        auto first = r->vpn->toggle();
        QCOMPARE(r->vpn->status(), VpnStatus::connecting);
        QVERIFY(r->vpn->isBusy());
        // Status stays connecting and only one "attempt 1 failed" line appears later, so the
        // second toggle made no attempt of its own.
        wait(r->vpn->toggle()); // returns at once
        QCOMPARE(r->vpn->status(), VpnStatus::connecting);
        wait(std::move(first));
        QCOMPARE(r->vpn->status(), VpnStatus::error);
        QCOMPARE(linesStartingWith(QStringLiteral("VpnProvider: Connection attempt 1 failed")), 1);
    }

    // With no link templates and no inbounds the panel account yields no link, and there is no
    // stored link either.
    void noLinkAnywhereFailsBothAttempts()
    {
        stack.panel().setLinkTemplates({});
        stack.panel().setInbounds({});
        auto r = rig();
        QVERIFY(settled(*r));
        wait(r->vpn->toggle());
        QCOMPARE(r->vpn->status(), VpnStatus::error);
        QCOMPARE(r->vpn->errorMessage().value_or(QString()), QStringLiteral("Exception: No VPN config"));
        // The second attempt fails the same way, once.
        QCOMPARE(linesStartingWith(QStringLiteral("VpnProvider: Connection attempt 2 failed: Exception: No VPN config")), 1);
    }

    // The stored session is not valid JSON, so every panel sync fails, yet the stored
    // mz_vless_link is enough to connect through the real engine.
    void failedSyncConnectsWithTheStoredLink()
    {
        auto r = rig({{QStringLiteral("mz_manual_session"), QStringLiteral("{not json")},
                      {QStringLiteral("mz_vless_link"), stack.link()}},
                     true);
        QVERIFY(settled(*r));
        // The location is taken from the stored link's fragment before any connect.
        QCOMPARE(r->vpn->locationName(), QStringLiteral("Local test"));
        wait(r->vpn->toggle());
        QCOMPARE(r->vpn->status(), VpnStatus::connected);
        QVERIFY(!r->vpn->panelUser());
        // Two failed syncs by the time the connect is done: the start-up one and one more.
        QCOMPARE(linesStartingWith(QStringLiteral("VpnProvider: SyncUser failed: Exception: The stored session")), 2);
        QFile config(r->platform.engine.workDir + QStringLiteral("/config.json"));
        QVERIFY(config.open(QIODevice::ReadOnly));
        // The engine configuration written for this connect points at the local VLESS server's
        // port.
        QVERIFY(config.readAll().contains(QByteArray::number(stack.vless().port())));
        QVERIFY(r->vpn->metersRunning());

        wait(r->vpn->toggle());
        QCOMPARE(r->vpn->status(), VpnStatus::disconnected);
        QVERIFY(!r->vpn->metersRunning());
        // After the disconnect the meters stop and the stats go back to zero.
        QCOMPARE(r->vpn->stats(), VpnStats::zero);
    }

    // A failed disconnect must not leave the state machine in "disconnecting", which
    // every toggle refuses: it ends in error, and the next toggle connects again.
    void failedDisconnectEndsInErrorAndALaterToggleWorks()
    {
        // Needs the real engine so that a connection is up before the desktop is locked.
        auto r = rig({}, true);
        QVERIFY(settled(*r));
        wait(r->vpn->toggle());
        QCOMPARE(r->vpn->status(), VpnStatus::connected);
        {
            LockedKdeProxy locked(stack.desktop().path());
            QVERIFY(locked.isLocked());
            // The disconnect's proxy write is refused, and the failure also reaches the caller as
            // an AppException.
            QVERIFY_THROWS_EXCEPTION(AppException, wait(r->vpn->toggle()));
            QCOMPARE(r->vpn->status(), VpnStatus::error);
            QVERIFY2(r->vpn->errorMessage().value_or(QString()).contains(QStringLiteral("locked down")), qPrintable(r->vpn->errorMessage().value_or(QString())));
            QVERIFY(!r->vpn->isBusy());
            QVERIFY(!r->vpn->metersRunning());
            QCOMPARE(r->vpn->stats(), VpnStats::zero);
        }
        // The lock is gone here; the toggle from the error state connects and clears the error
        // message.
        wait(r->vpn->toggle());
        QCOMPARE(r->vpn->status(), VpnStatus::connected);
        QVERIFY(!r->vpn->errorMessage());
        wait(r->vpn->toggle());
        QCOMPARE(r->vpn->status(), VpnStatus::disconnected);
        // The final disconnect leaves no engine.
        QVERIFY(!r->vpn->windowsService().enginePid());
    }

    // The kill switch refused by one desktop (KDE's file locked down while connected), on
    // the disconnect and after an engine death: the error says traffic may not be
    // blocked, GNOME keeps the dead port, no engine is left. A new connect starts over.
    void killSwitchRefusedByOneDesktopEndsInError_data()
    {
        // false: the kill switch is refused during a user disconnect; true: during the clean-up
        // after the engine dies.
        QTest::addColumn<bool>("engineDeath");
        QTest::newRow("disconnect") << false;
        QTest::newRow("engine death") << true;
    }

    void killSwitchRefusedByOneDesktopEndsInError()
    {
        QFETCH(bool, engineDeath);
        // Desktop state before the case, compared at the end to show the provider put everything
        // back.
        const QString users = stack.desktop().snapshot();
        auto r = rig({{QStringLiteral("kill_switch"), QStringLiteral("true")}}, true);
        QVERIFY(settled(*r));
        QVERIFY(r->vpn->killSwitch());
        wait(r->vpn->toggle());
        QCOMPARE(r->vpn->status(), VpnStatus::connected);
        // The refusal text starts with the service's kill-switch failure message; the cases also
        // expect the lock's reason in the same message.
        const QString expected = QStringLiteral("Exception: ") + VpnWindowsService::kKillSwitchFailed;
        {
            LockedKdeProxy locked(stack.desktop().path());
            QVERIFY(locked.isLocked());
            // SIGKILL gives the engine no chance to exit cleanly, so the provider must notice the
            // death by itself; the case waits up to 5 s for the error.
            if (engineDeath) {
                ::kill(pid_t(r->vpn->windowsService().enginePid().value_or(0)), SIGKILL);
                QTRY_VERIFY_WITH_TIMEOUT(r->vpn->errorMessage().value_or(QString()).startsWith(expected), 5000);
            } else {
                QVERIFY_THROWS_EXCEPTION(AppException, wait(r->vpn->toggle()));
            }
            QCOMPARE(r->vpn->status(), VpnStatus::error);
            const QString message = r->vpn->errorMessage().value_or(QString());
            QVERIFY2(message.startsWith(expected) && message.contains(QStringLiteral("locked down")), qPrintable(message));
            // GNOME's proxy is writable and stays manual on port 1, the dead port.
            const DesktopProxy gnome = stack.desktopProxy();
            QCOMPARE(gnome.mode, QStringLiteral("manual"));
            QCOMPARE(gnome.port, 1);
            QVERIFY(!r->vpn->windowsService().enginePid());
            QVERIFY(!r->vpn->isBusy());
        }
        // After the lock is lifted a new connect works from the error state.
        wait(r->vpn->toggle());
        QCOMPARE(r->vpn->status(), VpnStatus::connected);
        // The kill switch is turned off before disconnecting, so the final disconnect fully
        // restores the desktop and the snapshot matches.
        wait(r->vpn->setKillSwitch(false));
        wait(r->vpn->toggle());
        QCOMPARE(r->vpn->status(), VpnStatus::disconnected);
        QCOMPARE(stack.desktop().snapshot(), users);
    }

    // What the provider kept of the previous user's account (its link, traffic and
    // location) is dropped at a change of user: the new user never connects with the
    // old link or is refused for the old traffic. A connection that is up stays up
    // until the next toggle.
    void userChangeDropsThePreviousAccount_data()
    {
        // Panel status of alice's account; for "limited" her used traffic equals the free limit.
        QTest::addColumn<QString>("previous"); // the previous user's account state
        QTest::addColumn<bool>("connected");
        QTest::newRow("link of an active account") << "active" << false;
        QTest::newRow("traffic of a limited account") << "limited" << false;
        QTest::newRow("connection that is up") << "active" << true;
    }

    // Alice is signed in through her stored session and the default templates give her the local
    // link. Then the user becomes a guest whose panel gives no links, and onUserChanged(nullopt)
    // reports it.
    void userChangeDropsThePreviousAccount()
    {
        QFETCH(QString, previous);
        QFETCH(bool, connected);
        const QString alice = QStringLiteral("ualiceuid0001");
        stack.panel().putUser(alice, QJsonValue(kFreeLimit), previous, previous == QLatin1String("limited") ? kFreeLimit : 0);
        // The engine is available only in the row that connects.
        auto r = rig({{QStringLiteral("mz_manual_session"), sessionOf(QStringLiteral("aliceUid0001"))}}, connected);
        QVERIFY(settled(*r));
        QCOMPARE(r->vpn->currentLink().value_or(QString()), stack.link());
        QVERIFY(r->vpn->panelUser());
        if (connected) {
            wait(r->vpn->toggle());
            QCOMPARE(r->vpn->status(), VpnStatus::connected);
        }

        // A guest now, whose accounts give no links.
        stack.panel().setLinkTemplates({});
        stack.panel().setInbounds({});
        // The guest has no session, so the sync after the change finds no account of alice.
        r->store.values.remove(QStringLiteral("mz_manual_session"));
        wait(r->marzban->onUserChanged(std::nullopt));
        QVERIFY(!r->vpn->currentLink());
        QVERIFY(!r->vpn->panelUser());
        // With no link left, the location falls back to the default name.
        QCOMPARE(r->vpn->locationName(), QStringLiteral("Auto Server"));
        // The previous user's link is removed from the store as well, so a later start cannot pick
        // it up.
        QVERIFY(!r->store.values.contains(QString::fromLatin1(MarzbanService::kLinkKey)));
        if (connected) {
            QCOMPARE(r->vpn->status(), VpnStatus::connected);
            QVERIFY(r->vpn->windowsService().enginePid());
            wait(r->vpn->toggle());
            QCOMPARE(r->vpn->status(), VpnStatus::disconnected);
        }

        wait(r->vpn->toggle());
        // The guest's own connect fails for lack of a link, not with limit_reached from alice's
        // traffic.
        QCOMPARE(r->vpn->status(), VpnStatus::error);
        QCOMPARE(r->vpn->errorMessage().value_or(QString()), QStringLiteral("Exception: No VPN config"));
        QVERIFY(!r->vpn->windowsService().enginePid());
    }

    // A user change reported while a connect step synchronises: the step must not start
    // the engine with what it holds of the previous user (its link, its account, its
    // premium flag). It ends in the error state with a plain message.
    void userChangeDuringTheConnectSync()
    {
        // Alice's account is active with nothing used, so only the user change can stop the
        // connect.
        const QString alice = QStringLiteral("ualiceuid0001");
        stack.panel().putUser(alice, QJsonValue(kFreeLimit), QStringLiteral("active"), 0);
        auto r = rig({{QStringLiteral("mz_manual_session"), sessionOf(QStringLiteral("aliceUid0001"))}}, true);
        QVERIFY(settled(*r));
        QCOMPARE(r->vpn->currentLink().value_or(QString()), stack.link());
        const QString config = r->platform.engine.workDir + QStringLiteral("/config.json");
        // Removed so that a config file appearing later proves an engine was set up in this step.
        QFile::remove(config);

        // Not awaited: the step is left suspended inside its panel sync.
        auto connecting = r->vpn->toggle(); // now waiting inside the panel sync
        QCOMPARE(r->vpn->status(), VpnStatus::connecting);
        // Bob signs in; his panel accounts have no links.
        stack.panel().setLinkTemplates({});
        stack.panel().setInbounds({});
        r->store.values.insert(QStringLiteral("mz_manual_session"), sessionOf(QStringLiteral("bobUid000002")));
        // Started before the connect resumes; both tasks are then awaited, the connect first.
        auto change = r->marzban->onUserChanged(QStringLiteral("bobUid000002"));
        wait(std::move(connecting));
        wait(std::move(change));

        QCOMPARE(r->vpn->status(), VpnStatus::error);
        QCOMPARE(r->vpn->errorMessage().value_or(QString()),
                 QStringLiteral("Exception: The account changed while connecting. Connect again."));
        QVERIFY(!r->vpn->isBusy());
        QVERIFY(!r->vpn->windowsService().enginePid());
        QVERIFY2(!QFile::exists(config), "an engine was set up with the previous user's link");
        // The desktop proxy was not set either.
        QVERIFY(!r->vpn->windowsService().isProxySet());
        QVERIFY(!r->vpn->currentLink());
        QVERIFY(!r->vpn->panelUser());

        // Bob's own connect finds no link of his.
        wait(r->vpn->toggle());
        QCOMPARE(r->vpn->status(), VpnStatus::error);
        QCOMPARE(r->vpn->errorMessage().value_or(QString()), QStringLiteral("Exception: No VPN config"));
        QVERIFY(!r->vpn->windowsService().enginePid());
    }

    void accountWithoutLinksChangesNothing()
    {
        // The default account: one link and a used traffic of zero or whatever the panel reports.
        auto r = rig();
        QVERIFY(settled(*r));
        QCOMPARE(r->vpn->currentLink().value_or(QString()), stack.link());
        const MarzbanUser before = r->vpn->panelUser().value();

        const QJsonObject empty{{QStringLiteral("username"), kUser}, {QStringLiteral("links"), QJsonArray()},
                                {QStringLiteral("used_traffic"), 7}, {QStringLiteral("data_limit"), kFreeLimit},
                                {QStringLiteral("status"), QStringLiteral("active")}};
        // Only this one read is scripted: an answer with an empty link list and a different
        // used_traffic.
        stack.panel().script("GET", QStringLiteral("/api/user/") + kUser, {200, QJsonDocument(empty).toJson()});
        const qsizetype reads = userReads().size();
        wait(r->vpn->refreshConfig());
        QCOMPARE(userReads().size(), reads + 1);
        // Neither the links nor the traffic counter of that answer are applied; the account stays
        // as it was before.
        QCOMPARE(r->vpn->panelUser()->links, before.links);
        QCOMPARE(r->vpn->panelUser()->usedTraffic, before.usedTraffic);
        // The current link is kept too.
        QCOMPARE(r->vpn->currentLink().value_or(QString()), stack.link());
    }

    void storedIndexOutsideTheListTakesTheFirstLink()
    {
        // Two links that differ only in their fragment, so the location name shows which one was
        // chosen.
        const QString a = withFragment(stack.link(), QStringLiteral("First"));
        const QString b = withFragment(stack.link(), QStringLiteral("Second"));
        stack.panel().setLinkTemplates({a, b});
        // Index 3 is past the two links, so the provider falls back to index 0.
        auto r = rig({{QStringLiteral("mz_server_ip_index"), QStringLiteral("3")}});
        QVERIFY(settled(*r));
        QCOMPARE(r->vpn->currentLink().value_or(QString()), a);
        QCOMPARE(r->vpn->locationName(), QStringLiteral("First"));
        // The chosen link is also stored.
        QCOMPARE(r->stored(MarzbanService::kLinkKey), a);
    }

    void changeServer_data()
    {
        QTest::addColumn<bool>("connectFirst");
        QTest::addColumn<bool>("duringConnect");
        // While disconnected, only the index and the link change.
        QTest::newRow("disconnected: index and link only") << false << false;
        QTest::newRow("connected: disconnects and stays so") << true << false;
        // Here the connect is still running when changeServer is called.
        QTest::newRow("connecting: waits for the step, then disconnects") << true << true;
    }

    void changeServer()
    {
        QFETCH(bool, connectFirst);
        QFETCH(bool, duringConnect);
        const QString a = withFragment(stack.link(), QStringLiteral("First"));
        const QString b = withFragment(stack.link(), QStringLiteral("Second"));
        stack.panel().setLinkTemplates({a, b});
        auto r = rig({}, true);
        QVERIFY(settled(*r));
        // Holds the connect task only while it may still be running, so it can be awaited after
        // changeServer.
        std::optional<QCoro::Task<>> connecting;
        if (connectFirst) {
            connecting.emplace(r->vpn->toggle());
            if (!duringConnect) {
                wait(std::move(*connecting));
                connecting.reset();
                QCOMPARE(r->vpn->status(), VpnStatus::connected);
            }
        }
        QList<VpnStatus> seen;
        // Connected after the connect setup, so seen records only the statuses of the server
        // change.
        connect(r->vpn.get(), &VpnProvider::changed, this, [&] { seen << r->vpn->status(); });

        // Index 1 selects the "Second" link.
        wait(r->vpn->changeServer(1));
        // The pending connect is awaited as well, so no task is left when the case checks the
        // final state.
        if (connecting)
            wait(std::move(*connecting));
        QCOMPARE(r->vpn->status(), VpnStatus::disconnected);
        QVERIFY(!r->vpn->windowsService().enginePid());
        QCOMPARE(r->vpn->currentLink().value_or(QString()), b);
        QCOMPARE(r->vpn->locationName(), QStringLiteral("Second"));
        QCOMPARE(r->stored(MarzbanService::kLinkIndexKey), QStringLiteral("1"));
        QCOMPARE(r->stored(MarzbanService::kLinkKey), b);
        // A disconnecting status is seen only in rows that connected first, including the one
        // still connecting.
        QCOMPARE(seen.contains(VpnStatus::disconnecting), connectFirst);
        QCOMPARE(seen.last(), VpnStatus::disconnected);
    }

    void locationOfALink_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("name");
        // The fragment is percent-decoded: "My%20Server" gives "My Server".
        QTest::newRow("fragment decoded") << "vless://id@srv.example:443?security=tls#My%20Server" << "My Server";
        // Without a fragment, the host names the location.
        QTest::newRow("no fragment: host") << "vless://id@srv.example:443?security=tls" << "srv.example";
        // An empty fragment also falls back to the host.
        QTest::newRow("empty fragment: host") << "vless://id@srv.example:443#" << "srv.example";
        // hysteria2 links are read the same way as vless.
        QTest::newRow("hysteria2") << "hysteria2://pw@hy.example:8443/?sni=hy.example#Hy%20Two" << "Hy Two";
        // The short hy2 scheme works too, host fallback included.
        QTest::newRow("hy2 without fragment") << "hy2://pw@hy2.example:8443" << "hy2.example";
        // A host that cannot be parsed gives the fixed "VPN Server".
        QTest::newRow("unparsable") << "vless://id@[::1:443#x" << "VPN Server";
        // A malformed escape gives "VPN Server", not the host.
        QTest::newRow("malformed escape") << "vless://id@srv.example:443#100%" << "VPN Server";
    }

    void locationOfALink()
    {
        QFETCH(QString, link);
        QFETCH(QString, name);
        QCOMPARE(VpnProvider::locationOf(link), name);
    }

    // --- settings, list, meters ------------------------------------------------------

    void freshInstallDefaults()
    {
        // No links anywhere, so nothing after the sync replaces the default location.
        stack.panel().setLinkTemplates({});
        stack.panel().setInbounds({});
        auto r = rig();
        // Checked before and after the sync; both times it is the default.
        QCOMPARE(r->vpn->locationName(), QStringLiteral("Auto Server"));
        QVERIFY(settled(*r));
        QCOMPARE(r->vpn->status(), VpnStatus::disconnected);
        QVERIFY(!r->vpn->killSwitch());
        QVERIFY(!r->vpn->autoConnect());
        QVERIFY(!r->vpn->wifiProtection());
        // Dark mode is on by default.
        QVERIFY(r->vpn->isDarkMode());
        // With no stored DNS server, the configuration's Cloudflare resolver is used.
        QCOMPARE(r->vpn->dnsServer(), r->config.resolverCloudflare);
        QVERIFY(r->vpn->bypassDomains().isEmpty());
        QCOMPARE(r->vpn->locationName(), QStringLiteral("Auto Server"));
        // The free limit comes from the remote configuration.
        QCOMPARE(r->vpn->freeLimit(), kFreeLimit);
    }

    void storedSettings_data()
    {
        QTest::addColumn<StoredValues>("stored");
        QTest::addColumn<bool>("dark");
        QTest::addColumn<bool>("killSwitch");
        QTest::addColumn<QString>("dns");
        QTest::addColumn<QStringList>("bypass");
        using M = QMap<QString, QString>;
        // A stored "false" turns dark mode off; an empty dns column means the default resolver.
        QTest::newRow("light theme") << M{{"is_dark_mode", "false"}} << false << false << QString() << QStringList{};
        // Only the exact text "true" counts: "TRUE" and "True" read as false, which turns dark
        // mode off although its default is on.
        QTest::newRow("TRUE is not true") << M{{"is_dark_mode", "TRUE"}, {"kill_switch", "True"}} << false << false
                                          << QString() << QStringList{};
        // Both flags set and the DNS server taken as stored.
        QTest::newRow("flags and dns") << M{{"is_dark_mode", "true"}, {"kill_switch", "true"}, {"dns_server", "9.9.9.9"}}
                                       << true << true << "9.9.9.9" << QStringList{};
        // The list is split at ',' and empty pieces are dropped: ",a.example,,b.example," gives
        // two entries.
        QTest::newRow("empty pieces dropped") << M{{"bypass_domains", ",a.example,,b.example,"}} << true << false << QString()
                                              << QStringList{"a.example", "b.example"};
        // An empty stored text gives an empty list.
        QTest::newRow("empty list text") << M{{"bypass_domains", ""}} << true << false << QString() << QStringList{};
        // Pieces are not trimmed: the leading blank stays in the entry.
        QTest::newRow("pieces kept untrimmed") << M{{"bypass_domains", " a.example"}} << true << false << QString()
                                               << QStringList{" a.example"};
    }

    void storedSettings()
    {
        QFETCH(StoredValues, stored);
        QFETCH(bool, dark);
        QFETCH(bool, killSwitch);
        QFETCH(QString, dns);
        QFETCH(QStringList, bypass);
        auto r = rig(stored);
        QVERIFY(settled(*r));
        QCOMPARE(r->vpn->isDarkMode(), dark);
        QCOMPARE(r->vpn->killSwitch(), killSwitch);
        // An empty expected dns stands for the configured default resolver.
        QCOMPARE(r->vpn->dnsServer(), dns.isEmpty() ? r->config.resolverCloudflare : dns);
        QCOMPARE(r->vpn->bypassDomains(), bypass);
    }

    void failedSettingsReadSkipsTheStartUp()
    {
        // Built by hand so that the store fails its reads from the start.
        auto r = std::make_unique<ProviderRig>();
        r->store.failReads = true;
        r->config = stack.config(stack.newDataDir());
        r->platform = stack.platform(r->config);
        r->build(VpnProvider::Options::fromConfig(r->config), false);
        // The read failure is logged once as an init error.
        QTRY_COMPARE(linesStartingWith(QStringLiteral("VpnProvider init error: Exception: settings store read failed")), 1);
        // Gives a start-up refresh time to happen before the check that none did.
        QTest::qWait(200);
        QVERIFY(stack.panel().requestLines().isEmpty()); // no start-up refresh
        QVERIFY(r->vpn->isDarkMode());
        // 10 GiB is also what largeFreeLimit expects when the remote value is out of range.
        QCOMPARE(r->vpn->freeLimit(), 10 * kGiB); // no remote configuration: the default
    }

    void settersWriteThenNotify()
    {
        auto r = rig();
        QVERIFY(settled(*r));
        QSignalSpy changed(r->vpn.get(), &VpnProvider::changed);
        wait(r->vpn->setKillSwitch(true));
        wait(r->vpn->setAutoConnect(true));
        wait(r->vpn->setWifiProtection(true));
        wait(r->vpn->setTheme(false));
        wait(r->vpn->setDnsServer(QStringLiteral("8.8.8.8")));
        // Exactly one notification per setter, five in all.
        QCOMPARE(changed.size(), 5);
        QCOMPARE(r->stored(VpnProvider::kKillSwitchKey), QStringLiteral("true"));
        QCOMPARE(r->stored(VpnProvider::kAutoConnectKey), QStringLiteral("true"));
        QCOMPARE(r->stored(VpnProvider::kWifiProtectionKey), QStringLiteral("true"));
        // setTheme(false) is stored as "false" under the dark-mode key.
        QCOMPARE(r->stored(VpnProvider::kDarkModeKey), QStringLiteral("false"));
        QCOMPARE(r->stored(VpnProvider::kDnsServerKey), QStringLiteral("8.8.8.8"));

        // From here every store write throws.
        r->store.failWrites = true;
        QVERIFY_THROWS_EXCEPTION(AppException, wait(r->vpn->setKillSwitch(false)));
        QVERIFY(!r->vpn->killSwitch()); // the field first
        // The count stays at 5.
        QCOMPARE(changed.size(), 5);    // no notification after a failed write
    }

    void addBypassDomain_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("kept"); // empty: nothing changes, nothing is written
        // With a scheme the input is trimmed and lowercased, and port, path and query are dropped:
        // only the host remains.
        QTest::newRow("web address") << "  HTTPS://Www.Example.COM:8443/path/page?q=1  " << "www.example.com";
        // Without a scheme the path is still cut off.
        QTest::newRow("host and path") << "news.example.org/some/path" << "news.example.org";
        // Without a scheme the port is kept.
        QTest::newRow("host and port, no scheme") << "example.net:8080" << "example.net:8080";
        // Empty input adds nothing.
        QTest::newRow("empty") << "" << "";
        // Blank input is trimmed to nothing and adds nothing.
        QTest::newRow("blank") << "   " << "";
        // The duplicate check ignores case: "Listed.Example" matches the stored "listed.example".
        QTest::newRow("already listed") << "Listed.Example" << "";
    }

    void addBypassDomain()
    {
        QFETCH(QString, input);
        QFETCH(QString, kept);
        auto r = rig({{QStringLiteral("bypass_domains"), QStringLiteral("listed.example")}});
        QVERIFY(settled(*r));
        QSignalSpy changed(r->vpn.get(), &VpnProvider::changed);
        // Writes fail exactly when nothing should change, so an unneeded write would fail the
        // case.
        r->store.failWrites = kept.isEmpty(); // a write would throw
        wait(r->vpn->addBypassDomain(input));
        if (kept.isEmpty()) {
            QCOMPARE(r->vpn->bypassDomains(), QStringList{QStringLiteral("listed.example")});
            QCOMPARE(changed.size(), 0);
            return;
        }
        QCOMPARE(r->vpn->bypassDomains(), (QStringList{QStringLiteral("listed.example"), kept}));
        // The new entry is appended and the list is stored joined by ",".
        QCOMPARE(r->stored(VpnProvider::kBypassDomainsKey), QStringLiteral("listed.example,") + kept);
        QCOMPARE(changed.size(), 1);
    }

    // Stored joined by "," and split by the system proxy at ";" and blanks, such an
    // entry would come back as other entries: it is refused, and nothing changes.
    void refusedBypassEntry_data()
    {
        QTest::addColumn<QString>("input");
        // A comma would split the entry when the list is read back.
        QTest::newRow("comma") << "a.example,b.example";
        QTest::newRow("semicolon") << "a.example;b.example";
        // Outer blanks are trimmed, but the blank between the two names still refuses the entry.
        QTest::newRow("blank inside") << "  a.example b.example ";
        // A tab counts like a blank.
        QTest::newRow("tab inside") << "a.example\tb.example";
    }

    void refusedBypassEntry()
    {
        QFETCH(QString, input);
        auto r = rig({{QStringLiteral("bypass_domains"), QStringLiteral("listed.example")}});
        QVERIFY(settled(*r));
        QSignalSpy changed(r->vpn.get(), &VpnProvider::changed);
        QString refusal;
        // The refusal is caught so the case can check its text and that nothing changed.
        try {
            wait(r->vpn->addBypassDomain(input));
        } catch (const AppException &e) {
            refusal = e.text();
        }
        // The thrown text is "Exception: " followed by the provider's refusal constant.
        QCOMPARE(refusal, QStringLiteral("Exception: ") + VpnProvider::kBypassEntryRefused);
        QCOMPARE(r->vpn->bypassDomains(), QStringList{QStringLiteral("listed.example")});
        QCOMPARE(r->stored(VpnProvider::kBypassDomainsKey), QStringLiteral("listed.example"));
        QCOMPARE(changed.size(), 0);
    }

    // The remote limit is read in 64 bits; one beyond what bytes can count is no limit,
    // and one below 1 GB is not a limit at all: the default holds.
    void largeFreeLimit_data()
    {
        QTest::addColumn<QJsonValue>("gb");
        QTest::addColumn<qint64>("bytes");
        // A negative value falls back to the 10 GiB default.
        QTest::newRow("negative") << QJsonValue(-3) << 10 * kGiB;
        // Also for a negative value whose byte count would be below the 64-bit range.
        QTest::newRow("negative beyond 64 bits of bytes") << QJsonValue(-(qint64(1) << 40)) << 10 * kGiB;
        // 2^32 GB times 2^30 bytes per GiB gives 2^62 bytes, which still fits.
        QTest::newRow("2^32 GiB") << QJsonValue(qint64(1) << 32) << (qint64(1) << 62);
        // The same number sent as text reads the same way.
        QTest::newRow("as text") << QJsonValue("4294967296") << (qint64(1) << 62);
        // 2^40 GB would be 2^70 bytes. The result is the largest qint64 rounded down to a whole
        // GiB by dividing and multiplying by kGiB.
        QTest::newRow("beyond 64 bits of bytes") << QJsonValue(qint64(1) << 40)
                                                 << std::numeric_limits<qint64>::max() / kGiB * kGiB;
    }

    void largeFreeLimit()
    {
        QFETCH(QJsonValue, gb);
        QFETCH(qint64, bytes);
        // The public configuration answers with free_limit_gb set to the row's value.
        stack.functions().scriptResult(QStringLiteral("getPublicConfig"), QJsonObject{{QStringLiteral("free_limit_gb"), gb}}, 1);
        auto r = rig();
        // Read right after build, without waiting for the start-up sync.
        QCOMPARE(r->vpn->freeLimit(), bytes);
    }

    void removeBypassDomain()
    {
        auto r = rig({{QStringLiteral("bypass_domains"), QStringLiteral("a.example,b.example")}});
        QVERIFY(settled(*r));
        QSignalSpy changed(r->vpn.get(), &VpnProvider::changed);
        // Removing an entry that is not listed must not write; a write would throw here.
        r->store.failWrites = true;
        wait(r->vpn->removeBypassDomain(QStringLiteral("c.example")));
        QCOMPARE(changed.size(), 0);
        r->store.failWrites = false;
        // Removing a listed entry writes the rest of the list and notifies once.
        wait(r->vpn->removeBypassDomain(QStringLiteral("a.example")));
        QCOMPARE(r->vpn->bypassDomains(), QStringList{QStringLiteral("b.example")});
        QCOMPARE(r->stored(VpnProvider::kBypassDomainsKey), QStringLiteral("b.example"));
        QCOMPARE(changed.size(), 1);
    }

    void autoConnectRunsASecondAfterStartUp()
    {
        // Started before the rig, so the measured time includes the whole start-up.
        QElapsedTimer sinceStart;
        sinceStart.start();
        auto r = rig({{QStringLiteral("auto_connect"), QStringLiteral("true")}});
        qint64 connectingAt = -1;
        // Records the first moment the status becomes connecting.
        connect(r->vpn.get(), &VpnProvider::changed, this, [&] {
            if (connectingAt < 0 && r->vpn->status() == VpnStatus::connecting)
                connectingAt = sinceStart.elapsed();
        });
        // Without an engine, the auto-connect's first attempt fails; the case waits up to 10 s for
        // it.
        QTRY_VERIFY_WITH_TIMEOUT(linesStartingWith(QStringLiteral("VpnProvider: Connection attempt 1 failed")) == 1, 10000);
        // The auto-connect waits about a second after start-up: connecting appears at 900 ms or
        // later.
        QVERIFY2(connectingAt >= 900, qPrintable(QString::number(connectingAt)));
        // The stored kUser account is not premium.
        QVERIFY(!r->vpn->hasPremium());
        QTRY_COMPARE_WITH_TIMEOUT(r->vpn->status(), VpnStatus::error, 5000);
    }

    void silentRefreshRunsWhileDisconnected()
    {
        // A 200 ms refresh period makes several refreshes happen within the timeout.
        auto r = rig({}, false, [](VpnProvider::Options &o) { o.refreshPeriod = 200ms; });
        QVERIFY(settled(*r));
        const qsizetype reads = userReads().size();
        // At least three further reads of kUser, while the status stays disconnected.
        QTRY_VERIFY_WITH_TIMEOUT(userReads().size() >= reads + 3, 10000);
        QCOMPARE(r->vpn->status(), VpnStatus::disconnected);
    }

    void trafficReading_data()
    {
        QTest::addColumn<Counters>("counters");
        QTest::addColumn<qint64>("down");
        QTest::addColumn<qint64>("up");
        using M = QMap<QString, qint64>;
        // Counters above 26214400 are cut down to it, in both directions.
        QTest::newRow("clamped high") << M{{"down", 30000000}, {"up", 26214401}} << qint64(26214400) << qint64(26214400);
        // A negative counter reads as 0.
        QTest::newRow("negative") << M{{"down", -5}, {"up", 12}} << qint64(0) << qint64(12);
        // A missing direction reads as 0.
        QTest::newRow("absent directions") << M{} << qint64(0) << qint64(0);
    }

    void trafficReading()
    {
        QFETCH(Counters, counters);
        QFETCH(qint64, down);
        QFETCH(qint64, up);
        // The ping argument is passed through to the stats unchanged.
        const VpnStats s = VpnProvider::trafficReading(counters, 17);
        QCOMPARE(s.download, down);
        QCOMPARE(s.upload, up);
        QCOMPARE(s.ping, 17);
    }

    void pingThroughTheTunnel_data()
    {
        QTest::addColumn<bool>("reachable");
        QTest::newRow("fallback page reachable") << true;
        QTest::newRow("both targets unreachable") << false;
    }

    void pingThroughTheTunnel()
    {
        QFETCH(bool, reachable);
        // A loopback port with nothing listening, used when no ping target should answer.
        const quint16 closed = testpeers::freeLoopbackPort();
        auto r = rig({}, true, [&](VpnProvider::Options &o) {
            // A 300 ms ping period gives several rounds within the timeouts.
            o.pingPeriod = 300ms;
            if (!reachable) {
                // Nothing answers at all (a plain-HTTP target the engine cannot reach gets
                // the engine's own 503, which counts as an answer).
                o.pingTraceUrl = QStringLiteral("https://127.0.0.1:%1/cdn-cgi/trace").arg(closed);
                // Both targets point at the closed port, over HTTPS.
                o.pingFallbackUrl = QStringLiteral("https://127.0.0.1:%1/").arg(closed);
            }
        });
        QVERIFY(settled(*r));
        wait(r->vpn->toggle());
        QCOMPARE(r->vpn->status(), VpnStatus::connected);
        if (reachable) {
            // A reachable target gives a positive ping within 10 s.
            QTRY_VERIFY_WITH_TIMEOUT(r->vpn->stats().ping > 0, 10000);
        } else {
            // Measured: both requests went through the tunnel and found nothing.
            QTRY_VERIFY_WITH_TIMEOUT(stack.vless().accessLog().count(QStringLiteral("127.0.0.1:%1").arg(closed)) >= 4, 10000);
            // Waits for one more update after the failed rounds; the ping it carries stays 0.
            QSignalSpy changed(r->vpn.get(), &VpnProvider::changed);
            QVERIFY(changed.wait(3000));
            QCOMPARE(r->vpn->stats().ping, 0);
        }
        // Disconnects so cleanup finds the engine's ports free.
        wait(r->vpn->toggle());
        QCOMPARE(r->vpn->status(), VpnStatus::disconnected);
    }
};

// The runner uses a core application without a GUI.
QTEST_GUILESS_MAIN(TestVpnProvider)
#include "tst_vpn_provider.moc"

// The power toggle over a slow network: the demo stack with a delaying relay of our own
// (tests/peers/delay_relay.h) in front of every peer the connect talks to (the accounts
// and document emulators, the functions peer, each panel), a fixed delay each way
// (default 25 ms: 50 ms a round trip; --delay-ms or KIVO_WAN_DELAY_MS, one way). Warm
// clients: signed in, the start-up sync done, the panel account there, one toggle made
// before the runs. Cases: a free user with one panel and with three, a premium user with
// one. For the median run of each it prints toggle -> connected, the requests and the new
// TCP and TLS connections on the connect's path, the critical path in round trips, and
// the floor: the round trips the work needs one after another, times the round trip,
// plus the engine's start in that run. Its last lines, one per case, are for scripts.
#include "demo_stack.h"

#include "backend/firestore_values.h"
#include "core/log.h"
#include "core/timing.h"
#include "peers/delay_relay.h"
#include "peers/peer_process.h"
#include "services/auth_service.h"
#include "services/vpn_provider.h"

#include "bench_breakdown.h"
#include "bench_stats.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonDocument>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

using namespace kivo;
using namespace kivo::test;
using namespace kivo::benchmarks;

namespace {

constexpr int kRuns = 21;
std::chrono::milliseconds g_oneWay{25};

double roundTripMs()
{
    return 2.0 * double(g_oneWay.count());
}

struct Case {
    const char *name;
    const char *what;
    int panels;
    bool premium;
};
const Case kCases[] = {
    {"free-1", "signed-in free user, one panel", 1, false},
    {"free-3", "signed-in free user, three panels", 3, false},
    {"premium-1", "signed-in premium user, one panel", 1, true},
};

// The floor: what depends on what answer in a warm connect whose panel accounts need no
// change (the connections open, the ID token and the panels' admin tokens at hand). A
// free user's premium check reads the user document, and only when that read finds no
// premium sends the REST read: two round trips one after the other. Each panel's account
// read needs no earlier answer (only a creation or an update needs the premium state),
// so the panels' reads stand beside them, and the link is there when the second read
// ends: two round trips for a free user, with one panel or many. A premium user needs no
// check: the panels' reads alone, one round trip. Then the engine starts and the desktop
// proxy is set, local work with no round trip.
int floorTrips(const Case &c)
{
    return c.premium ? 1 : 2;
}
const char *floorWhy(const Case &c)
{
    return c.premium ? "the panels' account reads, side by side"
                     : "the premium check's two reads one after the other, the panels' reads beside them";
}

// Which peer a request went to, from its path; a relay's peer "panel 2" is a "panel".
QString peerOfRequest(const QString &detail)
{
    const QString path = detail.section(QLatin1Char(' '), 1);
    if (path.contains(QLatin1String("/identitytoolkit.googleapis.com/")) ||
        path.contains(QLatin1String("/securetoken.googleapis.com/")))
        return QStringLiteral("accounts");
    if (path.startsWith(QLatin1String("/v1/projects/")))
        return QStringLiteral("documents");
    if (path.startsWith(QLatin1String("/api/")))
        return QStringLiteral("panel");
    return QStringLiteral("functions");
}
QString kindOfPeer(const QString &peer)
{
    return peer.startsWith(QLatin1String("panel")) ? QStringLiteral("panel") : peer;
}

// One relay per peer, made the first time the stack names the peer.
class Relays {
public:
    QString through(const QString &peer, const QString &origin)
    {
        auto it = m_byPeer.find(peer);
        if (it == m_byPeer.end()) {
            auto relay = std::make_unique<DelayRelay>(g_oneWay);
            const QUrl url(origin);
            if (!relay->start(quint16(url.port())))
                throw AppException(QStringLiteral("the relay in front of %1 did not start").arg(peer));
            it = m_byPeer.emplace(peer, std::move(relay)).first;
        }
        return QStringLiteral("%1://127.0.0.1:%2").arg(QUrl(origin).scheme()).arg(it->second->port());
    }

    struct Opened {
        QString peer;
        DelayRelay::Connection connection;
    };
    // The connections opened between `from` and `until`, in their order.
    std::vector<Opened> openedBetween(Clock::time_point from, Clock::time_point until) const
    {
        std::vector<Opened> all;
        for (const auto &[peer, relay] : m_byPeer) {
            for (const DelayRelay::Connection &c : relay->connections()) {
                if (c.opened >= from && c.opened <= until)
                    all.push_back({peer, c});
            }
        }
        std::sort(all.begin(), all.end(),
                  [](const Opened &a, const Opened &b) { return a.connection.opened < b.connection.opened; });
        return all;
    }

    // Whether the client sent to a peer of `kind` between `from` and `to`.
    bool sentDuring(const QString &kind, Clock::time_point from, Clock::time_point to) const
    {
        for (const auto &[peer, relay] : m_byPeer) {
            if (kindOfPeer(peer) != kind)
                continue;
            for (const DelayRelay::Connection &c : relay->connections()) {
                for (const Clock::time_point t : c.sends) {
                    if (t >= from && t <= to)
                        return true;
                }
            }
        }
        return false;
    }

private:
    std::map<QString, std::unique_ptr<DelayRelay>> m_byPeer;
};

struct WanRun {
    Run run;
    Clock::time_point until;
    std::vector<Relays::Opened> opened;
};

struct Request {
    const Mark *mark;
    QString peer;
    const Relays::Opened *connection = nullptr; // the new one it opened
    int trips() const
    {
        if (!connection)
            return 1;
        return 2 + (connection->connection.tls ? connection->connection.handshakeTrips : 0);
    }
};

struct Analysis {
    std::vector<Request> requests; // to the peers behind the relays
    std::vector<const Mark *> others; // to none of them (the previous connection's ping)
    std::vector<size_t> critical; // indices into requests, in order
    int criticalTrips = 0;
    int tls = 0;
    double engineBegins = 0, engineMs = 0; // the engine's start and the desktop proxy
};

Analysis analyse(const WanRun &r, const Relays &relays)
{
    Analysis a;
    for (const Mark &m : r.run.steps) {
        if (qstrcmp(m.step, "request") != 0)
            continue;
        const QString peer = peerOfRequest(m.detail);
        if (relays.sentDuring(peer, m.begin, m.end))
            a.requests.push_back({&m, peer});
        else
            a.others.push_back(&m);
    }
    std::sort(a.requests.begin(), a.requests.end(),
              [](const Request &x, const Request &y) { return x.mark->begin < y.mark->begin; });
    // A new connection is the one of the request to its peer that was under way when it
    // opened, the latest begun of those that have none yet.
    for (const Relays::Opened &o : r.opened) {
        if (o.connection.tls)
            ++a.tls;
        Request *owner = nullptr;
        for (Request &q : a.requests) {
            if (q.peer == kindOfPeer(o.peer) && !q.connection && q.mark->begin <= o.connection.opened &&
                q.mark->end >= o.connection.opened)
                owner = &q;
        }
        if (owner)
            owner->connection = &o;
    }
    // The longest chain, in round trips, of requests each begun after the one before ended.
    std::vector<int> best(a.requests.size(), 0);
    std::vector<int> before(a.requests.size(), -1);
    int last = -1;
    for (size_t j = 0; j < a.requests.size(); ++j) {
        for (size_t i = 0; i < j; ++i) {
            if (a.requests[i].mark->end <= a.requests[j].mark->begin && best[i] > best[j]) {
                best[j] = best[i];
                before[j] = int(i);
            }
        }
        best[j] += a.requests[j].trips();
        if (last < 0 || best[j] > best[size_t(last)] ||
            (best[j] == best[size_t(last)] && a.requests[j].mark->end > a.requests[size_t(last)].mark->end))
            last = int(j);
    }
    for (int k = last; k >= 0; k = before[size_t(k)])
        a.critical.insert(a.critical.begin(), size_t(k));
    a.criticalTrips = last < 0 ? 0 : best[size_t(last)];

    std::optional<Clock::time_point> engineFrom, engineTo;
    for (const Mark &m : r.run.steps) {
        if (qstrcmp(m.step, "engine clean-up") == 0 && (!engineFrom || m.begin < *engineFrom))
            engineFrom = m.begin;
        if (qstrcmp(m.step, "proxy on") == 0 && (!engineTo || m.end > *engineTo))
            engineTo = m.end;
    }
    if (engineFrom && engineTo) {
        a.engineBegins = msBetween(r.run.from, *engineFrom);
        a.engineMs = msBetween(*engineFrom, *engineTo);
    }
    return a;
}

QString tripsText(const Request &q)
{
    if (!q.connection)
        return QStringLiteral("request 1");
    QString t = QStringLiteral("TCP connect 1, ");
    if (q.connection->connection.tls)
        t += QStringLiteral("TLS handshake %1, ").arg(q.connection->connection.handshakeTrips);
    return t + QStringLiteral("request 1");
}

// The connections, by peer: how many, and of those over TLS the handshake's round trips.
void printConnections(const std::vector<Relays::Opened> &opened)
{
    std::map<QString, std::map<QString, int>> byPeer;
    for (const Relays::Opened &o : opened) {
        const DelayRelay::Connection &c = o.connection;
        ++byPeer[o.peer][c.tls ? QStringLiteral("TLS, handshake %1 round trip(s)").arg(c.handshakeTrips)
                               : QStringLiteral("plain")];
    }
    std::printf(" %d new connections", int(opened.size()));
    for (const auto &[peer, kinds] : byPeer) {
        for (const auto &[kind, n] : kinds)
            std::printf("; %s: %d (%s)", qPrintable(peer), n, qPrintable(kind));
    }
    std::printf("\n");
}

struct CaseResult {
    const Case *c;
    double connected = 0;
    double floor = 0;
    int criticalTrips = 0;
    int newConnections = 0;
};

CaseResult report(const Case &c, const std::vector<WanRun> &runs, const Relays &relays, double firstToggle,
                  const std::vector<Relays::Opened> &openedBefore)
{
    std::vector<double> ms;
    std::vector<Run> plain;
    for (const WanRun &r : runs) {
        ms.push_back(r.run.ms);
        plain.push_back(r.run);
    }
    const Run &medianPlain = medianRun(plain);
    const WanRun &m = runs[size_t(&medianPlain - plain.data())];
    const Analysis a = analyse(m, relays);
    const auto [lo, hi] = std::minmax_element(ms.begin(), ms.end());

    std::printf("\ncase %s: %s; %d runs, %.0f ms a round trip (%lld ms each way)\n", c.name, c.what, int(runs.size()),
                roundTripMs(), qlonglong(g_oneWay.count()));
    std::printf("toggle -> connected   median run %7.1f ms   (min %.1f, max %.1f)\n", m.run.ms, *lo, *hi);
    std::printf("on the connect's path: %d requests, %d new TCP connections, %d of them TLS\n", int(a.requests.size()),
                int(m.opened.size()), a.tls);
    std::printf("critical path: %d round trip(s) one after another\n", a.criticalTrips);
    std::printf("  %8s %8s %6s  %s\n", "begins", "takes", "trips", "step");
    for (size_t i : a.critical) {
        const Request &q = a.requests[i];
        const double takes = msBetween(q.mark->begin, q.mark->end);
        const QString measured =
            roundTripMs() > 0 ? QStringLiteral("; %1 round trips as measured").arg(takes / roundTripMs(), 0, 'f', 1) : QString();
        std::printf("  %8.1f %8.1f %6d  %s %s  (%s%s)\n", msBetween(m.run.from, q.mark->begin), takes, q.trips(),
                    qPrintable(q.peer), qPrintable(q.mark->detail), qPrintable(tripsText(q)), qPrintable(measured));
    }
    std::printf("  %8.1f %8.1f %6d  engine start and desktop proxy (local)\n", a.engineBegins, a.engineMs, 0);
    double inRequests = 0;
    for (size_t i : a.critical)
        inRequests += msBetween(a.requests[i].mark->begin, a.requests[i].mark->end);
    const double trips = a.criticalTrips * roundTripMs();
    std::printf("  %.1f ms: round trips %d x %.0f = %.0f, the peers' own time in those requests %.1f, the engine "
                "and proxy %.1f, our own work between the steps %.1f\n",
                m.run.ms, a.criticalTrips, roundTripMs(), trips, inRequests - trips, a.engineMs,
                m.run.ms - inRequests - a.engineMs);
    for (const Mark *o : a.others)
        std::printf("  not on the path: request %s (%.1f ms), to no peer behind a relay\n", qPrintable(o->detail),
                    msBetween(o->begin, o->end));
    const double floor = floorTrips(c) * roundTripMs() + a.engineMs;
    std::printf("floor: %d round trip(s) (%s) x %.0f ms + engine start and proxy %.1f ms = %.1f ms\n", floorTrips(c),
                floorWhy(c), roundTripMs(), a.engineMs, floor);
    std::printf("over the runs: critical round trips");
    for (const WanRun &r : runs)
        std::printf(" %d", analyse(r, relays).criticalTrips);
    std::printf("; new connections");
    for (const WanRun &r : runs)
        std::printf(" %d", int(r.opened.size()));
    std::printf("\n");
    std::printf("before the runs (sign-in, start-up sync, and the first toggle, %.1f ms):", firstToggle);
    printConnections(openedBefore);
    breakdown("toggle -> connected", m.run);
    return CaseResult{&c, m.run.ms, floor, a.criticalTrips, int(m.opened.size())};
}

// The user document of a premium user, as the backend writes it.
void makePremium(DemoStack &stack, const QString &uid)
{
    const QJsonObject fields{
        {QStringLiteral("isPremium"), fs::booleanValue(true)},
        {QStringLiteral("referralCode"), fs::stringValue(QStringLiteral("WANPREM1"))},
        {QStringLiteral("referralCount"), fs::integerValue(0)},
    };
    const QByteArray owner = "Bearer " + FirestoreEmulator::ownerToken().toUtf8();
    const SyncAnswer a = httpSync("PATCH", QUrl(stack.firestore().documentsUrl() + QStringLiteral("users/") + uid),
                                  QJsonDocument(fs::fieldsBody(fields)).toJson(QJsonDocument::Compact),
                                  {{"Authorization", owner}, {"Content-Type", "application/json"}});
    if (a.status != 200)
        throw AppException(QStringLiteral("the user document could not be made premium (%1: %2)")
                               .arg(a.status)
                               .arg(QString::fromUtf8(a.body.left(300))));
}

QCoro::Task<CaseResult> runCase(DemoStack &stack, Relays &relays, const Case &c)
{
    const QString email = QStringLiteral("wan-%1@kivo.test").arg(QLatin1String(c.name));
    const QString password = QStringLiteral("Wan-Pass-1357");
    const Clock::time_point caseFrom = Clock::now();
    const QString uid = stack.createUser(email, password);
    if (uid.isEmpty())
        throw AppException(QStringLiteral("the account could not be made"));
    if (c.premium)
        makePremium(stack, uid);
    stack.listPanels(c.panels);
    std::unique_ptr<ServiceTree> tree = co_await stack.signIn(stack.config(stack.newDataDir()), email, password);
    std::optional<CaseResult> result;
    std::exception_ptr failure;
    try {
        VpnProvider &vpn = tree->vpnProvider();
        // As the home screen calls it.
        const bool premium = tree->authService().hasPremiumAccess();
        if (premium != c.premium)
            throw AppException(QStringLiteral("the user's premium access is not the case's"));
        std::vector<WanRun> runs;
        std::optional<double> firstToggle;
        for (int i = 0; i <= kRuns; ++i) {
            marks().clear();
            const Clock::time_point from = Clock::now();
            co_await vpn.toggle(premium);
            const Clock::time_point until = Clock::now();
            if (vpn.status() != VpnStatus::connected)
                throw AppException(QStringLiteral("run %1 did not connect: %2").arg(i).arg(vpn.errorMessage().value_or(QString())));
            std::vector<Run> one;
            endRun(one, from);
            // The first toggle warms the client up.
            if (i > 0)
                runs.push_back(WanRun{std::move(one.front()), until, relays.openedBetween(from, until)});
            else
                firstToggle = one.front().ms;
            co_await vpn.toggle();
            if (vpn.status() != VpnStatus::disconnected)
                throw AppException(QStringLiteral("run %1 did not disconnect").arg(i));
        }
        result = report(c, runs, relays, *firstToggle, relays.openedBetween(caseFrom, runs.front().run.from));
    } catch (...) {
        failure = std::current_exception();
    }
    co_await DemoStack::shutDown(std::move(tree));
    if (failure)
        std::rethrow_exception(failure);
    co_return *result;
}

QCoro::Task<int> bench()
{
    Relays relays;
    std::optional<QString> relayFailure;
    DemoStack stack;
    stack.setPanelCount(3);
    stack.setPeerOrigins([&relays, &relayFailure](const QString &peer, const QString &origin) {
        try {
            return relays.through(peer, origin);
        } catch (const AppException &e) {
            relayFailure = e.text();
            return origin;
        }
    });
    QString error;
    if (!stack.start(true, &error) || relayFailure) {
        std::printf("the demo stack did not start: %s\n", qPrintable(relayFailure.value_or(error)));
        co_return 1;
    }
    std::printf("bench_connect_wan: every peer behind a relay adding %lld ms each way (%.0f ms a round trip); "
                "warm clients, %d runs a case\n",
                qlonglong(g_oneWay.count()), roundTripMs(), kRuns);
    std::vector<CaseResult> results;
    timing::setRecorder(&record);
    int code = 0;
    try {
        for (const Case &c : kCases)
            results.push_back(co_await runCase(stack, relays, c));
    } catch (const std::exception &e) {
        std::printf("bench_connect_wan failed: %s\n", qPrintable(errorText(e)));
        code = 1;
    }
    timing::setRecorder(nullptr);
    if (code == 0) {
        std::printf("\n");
        for (const CaseResult &r : results)
            std::printf("case %s connected %.1f floor %.1f critical-round-trips %d new-connections %d\n", r.c->name,
                        r.connected, r.floor, r.criticalTrips, r.newConnections);
    }
    co_return code;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("The power toggle with every peer behind a delaying relay."));
    parser.addHelpOption();
    const QCommandLineOption delay(QStringLiteral("delay-ms"),
                                   QStringLiteral("Delay each way, in ms (default 25, or KIVO_WAN_DELAY_MS)."),
                                   QStringLiteral("ms"));
    parser.addOption(delay);
    parser.process(app);
    const QString value = parser.isSet(delay) ? parser.value(delay) : qEnvironmentVariable("KIVO_WAN_DELAY_MS");
    if (!value.isEmpty()) {
        bool ok = false;
        const int ms = value.toInt(&ok);
        if (!ok || ms < 0) {
            std::fprintf(stderr, "the delay is not a number of ms: %s\n", qPrintable(value));
            return 2;
        }
        g_oneWay = std::chrono::milliseconds(ms);
    }
    Log::setConsoleEnabled(qEnvironmentVariableIsSet("KIVO_BENCH_LOG"));
    return DemoStack::exec(app, &bench);
}

#include "services/vpn_provider.h"

#include "backend/http_client.h"
#include "core/app_config.h"
#include "core/async.h"
#include "core/failures.h"
#include "core/log.h"
#include "engine/engine_configs.h"
#include "platform/settings_store.h"
#include "services/marzban_service.h"
#include "services/remote_config_service.h"
#include "services/vpn_windows_service.h"

#include <QCoro/QCoroSignal>
#include <QElapsedTimer>
#include <QNetworkProxy>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>

#include <limits>

namespace kivo {

const QString VpnProvider::kBypassEntryRefused =
    QStringLiteral("A bypass entry must be one domain, without \",\", \";\" or spaces");

namespace {

const QString kLimitReached = QStringLiteral("limit_reached");
const QString kAccountChanged = QStringLiteral("The account changed while connecting. Connect again.");

QString replaceFirst(QString text, const QString &from, const QString &to)
{
    const qsizetype at = text.indexOf(from);
    if (at >= 0)
        text.replace(at, from.size(), to);
    return text;
}

// One GET on a connection of its own; true when any answer came back, whatever its status.
QCoro::Task<bool> answers(std::shared_ptr<HttpClient> client, QUrl url)
{
    try {
        // Named first: GCC 12 mishandles braced temporaries in co_await expressions.
        const QList<QPair<QByteArray, QByteArray>> headers{{QByteArray("Connection"), QByteArray("close")}};
        co_await client->get(url, headers);
        co_return true;
    } catch (const HttpFailure &f) {
        co_return f.hasResponse();
    } catch (const std::exception &) {
        co_return false;
    }
}

} // namespace

VpnProvider::Options VpnProvider::Options::fromConfig(const AppConfig &config)
{
    Options o;
    o.defaultDnsServer = config.resolverCloudflare;
    o.pingTraceUrl = QStringLiteral("https://%1/cdn-cgi/trace").arg(config.resolverCloudflare);
    o.pingFallbackUrl = QStringLiteral("http://%1/").arg(config.captivePortalHost);
    return o;
}

VpnProvider::VpnProvider(Options options, MarzbanService *marzban, RemoteConfigService *remoteConfig,
                         SettingsStore *store, std::unique_ptr<VpnWindowsService> windowsService, QObject *parent)
    : QObject(parent), m_options(std::move(options)), m_marzban(marzban), m_remoteConfig(remoteConfig),
      m_store(store), m_windowsService(std::move(windowsService)), m_dnsServer(m_options.defaultDnsServer)
{
    if (!m_windowsService->remoteServerIps && remoteConfig != nullptr) {
        m_windowsService->remoteServerIps = [rc = QPointer<RemoteConfigService>(remoteConfig)] {
            return rc ? rc->serverIps() : QStringList{};
        };
    }
    connect(m_windowsService.get(), &VpnWindowsService::engineExited, this, &VpnProvider::onEngineExited);
    connect(m_windowsService.get(), &VpnWindowsService::killSwitchFailed, this, &VpnProvider::onKillSwitchFailed);
    // The service outlives nothing of ours: it is our member, and goes first.
    m_windowsService->killSwitchOn = [this] { return m_killSwitch; };
    m_windowsService->killSwitchSetting = [this] { return storedKillSwitch(); };
    if (marzban != nullptr)
        connect(marzban, &MarzbanService::userChanged, this, &VpnProvider::onUserChanged);
    if (store != nullptr) {
        connect(store, &SettingsStore::unsealed, this, [this] {
            spawn(this, [this] { return settingsUnsealed(); }, QStringLiteral("VpnProvider: settings reload failed"));
        });
    }
    spawn(this, [this] { return init(); }, QStringLiteral("VpnProvider init error"));
}

VpnProvider::~VpnProvider()
{
    // First, while the kill switch it asks at its end is still ours.
    m_windowsService.reset();
}

QCoro::Task<std::optional<bool>> VpnProvider::storedKillSwitch()
{
    SettingsStore *store = m_store;
    if (store == nullptr)
        co_return std::nullopt;
    try {
        const std::optional<QString> stored = co_await owned(this, store->read(QString::fromLatin1(kKillSwitchKey)));
        co_return stored == QStringLiteral("true");
    } catch (const std::exception &) {
        co_return std::nullopt;
    }
}

// --- state ---------------------------------------------------------------------------

bool VpnProvider::metersRunning() const
{
    return m_trafficTimer != nullptr || m_pingTimer != nullptr;
}

qint64 VpnProvider::freeLimit() const
{
    const qint64 gb = m_remoteConfig ? m_remoteConfig->freeLimitGb() : 10;
    // A limit beyond what bytes can count is no limit, not a negative one.
    constexpr qint64 kMaxGb = std::numeric_limits<qint64>::max() / kBytesPerGb;
    return qMin(gb, kMaxGb) * kBytesPerGb;
}

bool VpnProvider::isLimitExceeded() const
{
    if (!m_panelUser || m_hasPremium)
        return false;
    if (m_panelUser->status == QLatin1String("limited"))
        return true;
    return m_panelUser->usedTraffic >= freeLimit();
}

// --- connect and disconnect ----------------------------------------------------------

QCoro::Task<> VpnProvider::toggle(bool hasPremium)
{
    if (m_status == VpnStatus::connecting || m_status == VpnStatus::disconnecting || m_isBusy || m_closing)
        co_return;
    if (m_status == VpnStatus::connected)
        co_await disconnectStep();
    else
        co_await connectStep(hasPremium);
}

void VpnProvider::finishConnectStep()
{
    m_isBusy = false;
    Q_EMIT connectStepFinished();
}

QCoro::Task<> VpnProvider::connectStep(bool hasPremium)
{
    if (m_isBusy || m_closing)
        co_return;
    m_isBusy = true;
    m_status = VpnStatus::connecting;
    m_errorMessage.reset();
    m_hasPremium = hasPremium;
    ++m_connectGeneration;
    notify();
    // The premium flag, the account and the link this step holds belong to the user of
    // its start; the panel service tells a change at once, before userChanged() arrives.
    const quint64 userEpoch = m_marzban ? m_marzban->userEpoch() : 0;
    const auto userChanged = [this, userEpoch] { return m_marzban && m_marzban->userEpoch() != userEpoch; };
    // The program's way out takes the connection over: the step ends where it is.
    const auto givenUp = [this] {
        if (m_closing)
            finishConnectStep();
        return m_closing;
    };

    std::optional<QString> lastFailure;
    for (int attempt = 1; attempt <= 2; ++attempt) {
        try {
            if (attempt == 1 || !m_panelUser) {
                co_await syncUser(hasPremium, false);
                if (givenUp())
                    co_return;
            }
            if (userChanged()) {
                co_await abandonConnectStep(false);
                co_return;
            }
            if (isLimitExceeded()) {
                m_status = VpnStatus::error;
                m_errorMessage = kLimitReached;
                m_isBusy = false;
                notify();
                Q_EMIT connectStepFinished();
                co_return;
            }
            if (!m_currentLink) {
                const std::optional<QString> stored = co_await owned(this, m_marzban->cachedLink());
                if (givenUp())
                    co_return;
                if (userChanged()) {
                    co_await abandonConnectStep(false);
                    co_return;
                }
                if (!stored)
                    throw AppException(QStringLiteral("No VPN config"));
                m_currentLink = stored;
            }
            m_windowsService->bypassDomains = m_bypassDomains;
            co_await owned(this, m_windowsService->start(*m_currentLink));
            if (givenUp())
                co_return;
            if (userChanged()) {
                co_await abandonConnectStep(true);
                co_return;
            }
            m_status = VpnStatus::connected;
            startPingTimer();
            startTrafficTimer();
            notify();
            finishConnectStep();
            co_return;
        } catch (const std::exception &e) {
            if (givenUp())
                co_return;
            lastFailure = errorText(e);
            Log::line(QStringLiteral("VpnProvider: Connection attempt %1 failed: %2").arg(attempt).arg(*lastFailure));
            if (m_killSwitch)
                Log::line(QStringLiteral("VpnProvider: Kill switch active, keeping proxy to block traffic"));
        }
        if (attempt == 1) {
            co_await sleepFor(this, m_options.retryDelay);
            if (givenUp())
                co_return;
            if (userChanged()) {
                co_await abandonConnectStep(false);
                co_return;
            }
        }
    }
    m_status = VpnStatus::error;
    m_errorMessage = lastFailure.value_or(QStringLiteral("Connection failed"));
    m_isBusy = false;
    notify();
    Q_EMIT connectStepFinished();
}

QCoro::Task<> VpnProvider::abandonConnectStep(bool engineStarted)
{
    Log::line(QStringLiteral("VpnProvider: The account changed while connecting, no connection is made"));
    if (engineStarted) {
        // It runs with the previous user's link: stopped as a disconnect stops it.
        try {
            co_await disconnectStep();
        } catch (const std::exception &) {
            // Reported as the error state by the disconnect.
            finishConnectStep();
            co_return;
        }
    }
    m_status = VpnStatus::error;
    m_errorMessage = AppException(kAccountChanged).text();
    m_isBusy = false;
    notify();
    Q_EMIT connectStepFinished();
}

QCoro::Task<> VpnProvider::disconnectStep()
{
    m_status = VpnStatus::disconnecting;
    notify();
    try {
        if (m_killSwitch) {
            // Straight from the engine's address to the dead port, then the engine ends: the
            // user's own proxy in between would let traffic out. A desktop that refuses the
            // dead port keeps the engine's address, where nothing answers once it is gone.
            Log::line(QStringLiteral("VpnProvider: Kill switch active, keeping proxy to block traffic"));
            std::optional<QString> refused;
            try {
                co_await owned(this, m_windowsService->setKillSwitchProxy());
            } catch (const AppException &e) {
                refused = e.message();
            } catch (const std::exception &e) {
                refused = errorText(e);
            }
            m_windowsService->killEngineProcess();
            if (refused)
                throw AppException(VpnWindowsService::kKillSwitchFailed + *refused);
        } else {
            co_await owned(this, m_windowsService->emergencyCleanup());
        }
    } catch (const std::exception &e) {
        // Left in "disconnecting", the toggle would refuse for ever: report the failure
        // as an error state the user can leave with a new connect.
        stopPingTimer();
        stopTrafficTimer();
        m_stats = VpnStats::zero;
        m_status = VpnStatus::error;
        m_errorMessage = errorText(e);
        notify();
        throw;
    }
    m_status = VpnStatus::disconnected;
    stopPingTimer();
    stopTrafficTimer();
    m_stats = VpnStats::zero;
    notify();
}

QCoro::Task<> VpnProvider::shutDown()
{
    // Its own signals' waits end with it, like the owned one on its engine service.
    if (m_closing) {
        while (!m_shutDownDone)
            co_await qCoro(this, &VpnProvider::shutDownFinished);
        co_return;
    }
    m_closing = true;
    // A disconnect under way does what the way out would: its own steps finish first.
    while (m_status == VpnStatus::disconnecting)
        co_await qCoro(this, &VpnProvider::changed);
    const bool active = m_status == VpnStatus::connected || m_status == VpnStatus::connecting;
    if (active) {
        m_status = VpnStatus::disconnecting;
        notify();
        if (m_killSwitch)
            Log::line(QStringLiteral("VpnProvider: Kill switch active, keeping proxy to block traffic"));
    }
    try {
        co_await owned(this, m_windowsService->shutDown(m_killSwitch));
    } catch (const std::exception &e) {
        Log::line(QStringLiteral("VpnProvider: the connection could not be closed cleanly at the exit: ") + errorText(e));
    }
    stopPingTimer();
    stopTrafficTimer();
    m_stats = VpnStats::zero;
    if (active)
        m_status = VpnStatus::disconnected;
    m_shutDownDone = true;
    notify();
    Q_EMIT shutDownFinished();
}

void VpnProvider::onEngineExited(int exitCode)
{
    // Deaths while connecting or disconnecting belong to those steps.
    if (m_status != VpnStatus::connected)
        return;
    const QString message = QStringLiteral("VPN engine stopped unexpectedly (exit code %1)").arg(exitCode);
    Log::line(QStringLiteral("VpnProvider: ") + message);
    stopPingTimer();
    stopTrafficTimer();
    m_stats = VpnStats::zero;
    m_status = VpnStatus::error;
    m_errorMessage = AppException(message).text();
    notify();
    // The engine service points the proxy at the dead port itself, straight from the
    // engine's address (killSwitchOn).
    if (m_killSwitch)
        Log::line(QStringLiteral("VpnProvider: Kill switch active, keeping proxy to block traffic"));
}

void VpnProvider::onKillSwitchFailed(const QString &reason)
{
    // A connect under way owns the proxy now and starts by switching it off.
    if (m_isBusy || m_status != VpnStatus::error)
        return;
    m_errorMessage = AppException(VpnWindowsService::kKillSwitchFailed + reason).text();
    notify();
}

// --- panel account and link ----------------------------------------------------------

void VpnProvider::onUserChanged()
{
    // The account, its link, its traffic and its premium flag were the previous user's.
    // A connection that is up stays up until the next toggle; the link it uses is not
    // the new user's to reuse.
    m_panelUser.reset();
    m_currentLink.reset();
    m_locationName = QStringLiteral("Auto Server");
    m_hasPremium = false;
    notify();
}

QCoro::Task<> VpnProvider::syncUser(bool hasPremium, bool silent)
{
    try {
        if (!m_marzban)
            throw AppException(QStringLiteral("no panel service"));
        const MarzbanUser user = co_await owned(this, m_marzban->syncUser(hasPremium, freeLimit()));
        if (!user.links.isEmpty()) {
            m_panelUser = user;
            updateLinkFromUser();
            m_errorMessage.reset();
            notify();
        }
    } catch (const std::exception &e) {
        if (!silent)
            Log::line(QStringLiteral("VpnProvider: SyncUser failed: ") + errorText(e));
    }
}

void VpnProvider::updateLinkFromUser()
{
    if (!m_panelUser || m_panelUser->links.isEmpty())
        return;
    const QStringList &links = m_panelUser->links;
    if (m_currentLink) {
        const qsizetype at = links.indexOf(*m_currentLink);
        if (at >= 0) {
            MarzbanService *marzban = m_marzban;
            const int index = int(at);
            spawn(marzban, [marzban, index] { return marzban->setLinkIndex(index); });
            return;
        }
    }
    const int index = m_marzban ? m_marzban->currentLinkIndex() : 0;
    const QString link = index >= 0 && index < links.size() ? links.at(index) : links.first();
    if (m_currentLink != link) {
        m_currentLink = link;
        MarzbanService *marzban = m_marzban;
        spawn(marzban, [marzban, link] { return marzban->saveLink(link); });
        parseLocation(link);
    }
}

void VpnProvider::updateLinkFromUserExact(int index)
{
    if (!m_panelUser || m_panelUser->links.isEmpty())
        return;
    const QStringList &links = m_panelUser->links;
    const QString link = index >= 0 && index < links.size() ? links.at(index) : links.first();
    m_currentLink = link;
    MarzbanService *marzban = m_marzban;
    spawn(marzban, [marzban, link] { return marzban->saveLink(link); });
    parseLocation(link);
}

QString VpnProvider::locationOf(const QString &link)
{
    QString text = replaceFirst(link, QStringLiteral("vless://"), QStringLiteral("https://"));
    text = replaceFirst(text, QStringLiteral("hysteria2://"), QStringLiteral("https://"));
    text = replaceFirst(text, QStringLiteral("hy2://"), QStringLiteral("https://"));
    const QUrl url(text);
    if (!url.isValid())
        return QStringLiteral("VPN Server");
    const qsizetype hash = text.indexOf(QLatin1Char('#'));
    if (hash >= 0) {
        const QString raw = text.mid(hash + 1);
        // A lone "%" is no escape; decoding it would guess.
        static const QRegularExpression badEscape(QStringLiteral("%(?![0-9A-Fa-f]{2})"));
        if (raw.contains(badEscape))
            return QStringLiteral("VPN Server");
        const QString decoded = QUrl::fromPercentEncoding(raw.toUtf8());
        if (!decoded.isEmpty())
            return decoded;
    }
    return url.host();
}

void VpnProvider::parseLocation(const QString &link)
{
    m_locationName = locationOf(link);
}

QCoro::Task<> VpnProvider::refreshConfig(std::optional<bool> hasPremium, bool silent)
{
    if (m_status != VpnStatus::connected && m_marzban)
        co_await owned(this, m_marzban->invalidateToken());
    co_await syncUser(hasPremium.value_or(m_hasPremium), silent);
}

QCoro::Task<> VpnProvider::changeServer(int index)
{
    // A connect still running would otherwise end in "connected" after our disconnect.
    while (m_isBusy)
        co_await qCoro(this, &VpnProvider::connectStepFinished);
    if (m_closing)
        co_return;
    if (m_status == VpnStatus::connected || m_status == VpnStatus::connecting)
        co_await disconnectStep();
    co_await owned(this, m_marzban->setLinkIndex(index));
    updateLinkFromUserExact(index);
    notify();
}

// --- start-up and settings -----------------------------------------------------------

QCoro::Task<> VpnProvider::init()
{
    try {
        // Unreadable while the settings' key cannot be had: the defaults stand until the
        // store has it again (settingsUnsealed), and nothing is decided from them.
        bool settingsKnown = true;
        try {
            co_await loadAdvancedSettings();
            co_await loadStoredLink();
        } catch (const SettingsSealed &) {
            settingsKnown = false;
            m_autoConnectPending = true;
        }
        notify();
        spawn(this, [this] { return refreshConfig(false, false); }, QStringLiteral("VpnProvider: refresh failed"));

        delete m_refreshTimer;
        m_refreshTimer = new QTimer(this);
        m_refreshTimer->setInterval(m_options.refreshPeriod);
        connect(m_refreshTimer, &QTimer::timeout, this, [this] {
            spawn(this, [this] { return refreshConfig(m_hasPremium, true); }, QStringLiteral("VpnProvider: refresh failed"));
        });
        m_refreshTimer->start();

        if (settingsKnown && m_autoConnect)
            scheduleAutoConnect();
    } catch (const std::exception &e) {
        Log::line(QStringLiteral("VpnProvider init error: ") + errorText(e));
    }
}

void VpnProvider::scheduleAutoConnect()
{
    QTimer::singleShot(m_options.autoConnectDelay, this, [this] {
        spawn(this, [this] { return connectStep(false); }, QStringLiteral("VpnProvider: auto-connect failed"));
    });
}

QCoro::Task<> VpnProvider::loadStoredLink()
{
    const std::optional<QString> link = co_await owned(this, m_marzban->cachedLink());
    if (!link || m_currentLink)
        co_return;
    m_currentLink = link;
    parseLocation(*link);
}

QCoro::Task<> VpnProvider::settingsUnsealed()
{
    // What start-up could not read: the stored values now, with what the user changed
    // meanwhile (the store answers those), and the start's auto-connect if it was asked for.
    co_await loadAdvancedSettings();
    co_await loadStoredLink();
    notify();
    if (m_autoConnectPending) {
        m_autoConnectPending = false;
        // Unless the user has connected meanwhile.
        if (m_autoConnect && (m_status == VpnStatus::disconnected || m_status == VpnStatus::error))
            scheduleAutoConnect();
    }
}

QCoro::Task<> VpnProvider::loadAdvancedSettings()
{
    SettingsStore *store = m_store;
    if (store == nullptr)
        throw AppException(QStringLiteral("no settings store"));
    // All read first: one failed read assigns nothing. (Owned: the store may answer after
    // the provider is gone.)
    const auto read = [this, store](const char *key) { return owned(this, store->read(QString::fromLatin1(key))); };
    const auto killSwitch = co_await read(kKillSwitchKey);
    const auto autoConnect = co_await read(kAutoConnectKey);
    const auto wifi = co_await read(kWifiProtectionKey);
    const auto dns = co_await read(kDnsServerKey);
    const auto dark = co_await read(kDarkModeKey);
    const auto bypass = co_await read(kBypassDomainsKey);

    const QString yes = QStringLiteral("true");
    m_killSwitch = killSwitch == yes;
    m_autoConnect = autoConnect == yes;
    m_wifiProtection = wifi == yes;
    m_dnsServer = dns.value_or(m_options.defaultDnsServer);
    m_isDarkMode = !dark || *dark == yes;
    if (bypass && !bypass->isEmpty())
        m_bypassDomains = bypass->split(QLatin1Char(','), Qt::SkipEmptyParts);
}

QCoro::Task<> VpnProvider::writeFlag(const char *key, bool value)
{
    co_await owned(this, m_store->write(QString::fromLatin1(key), value ? QStringLiteral("true") : QStringLiteral("false")));
}

QCoro::Task<> VpnProvider::setKillSwitch(bool on)
{
    m_killSwitch = on;
    co_await writeFlag(kKillSwitchKey, on);
    notify();
}

QCoro::Task<> VpnProvider::setAutoConnect(bool on)
{
    m_autoConnect = on;
    co_await writeFlag(kAutoConnectKey, on);
    notify();
}

QCoro::Task<> VpnProvider::setWifiProtection(bool on)
{
    m_wifiProtection = on;
    co_await writeFlag(kWifiProtectionKey, on);
    notify();
}

QCoro::Task<> VpnProvider::setTheme(bool dark)
{
    m_isDarkMode = dark;
    co_await writeFlag(kDarkModeKey, dark);
    notify();
}

QCoro::Task<> VpnProvider::setDnsServer(QString server)
{
    m_dnsServer = server;
    co_await owned(this, m_store->write(QString::fromLatin1(kDnsServerKey), server));
    notify();
}

QCoro::Task<> VpnProvider::writeBypassDomains(QStringList domains)
{
    co_await owned(this, m_store->write(QString::fromLatin1(kBypassDomainsKey), domains.join(QLatin1Char(','))));
}

QCoro::Task<> VpnProvider::addBypassDomain(QString text)
{
    QString d = text.trimmed().toLower();
    if (d.contains(QLatin1String("://"))) {
        const QUrl url(d);
        if (url.isValid())
            d = url.host();
    }
    const qsizetype slash = d.indexOf(QLatin1Char('/'));
    if (slash >= 0)
        d = d.left(slash);
    // The list is stored joined by "," and handed to the system proxy, which splits at
    // ";" and blanks too: such an entry would come back as other entries.
    static const QRegularExpression separator(QStringLiteral("[,;\\s]"));
    if (d.contains(separator))
        throw AppException(kBypassEntryRefused);
    if (d.isEmpty() || m_bypassDomains.contains(d))
        co_return;
    // A new list: the one handed to the engine at connect time keeps its content.
    QStringList next = m_bypassDomains;
    next << d;
    co_await replaceBypassDomains(std::move(next));
}

QCoro::Task<> VpnProvider::removeBypassDomain(QString text)
{
    if (!m_bypassDomains.contains(text))
        co_return;
    QStringList next = m_bypassDomains;
    next.removeOne(text);
    co_await replaceBypassDomains(std::move(next));
}

QCoro::Task<> VpnProvider::replaceBypassDomains(QStringList next)
{
    const QStringList previous = m_bypassDomains;
    m_bypassDomains = next;
    notify();
    try {
        co_await writeBypassDomains(next);
    } catch (...) {
        // A list the store did not keep would be gone at the next start: show what is
        // stored, unless another edit has replaced it meanwhile.
        if (m_bypassDomains == next) {
            m_bypassDomains = previous;
            notify();
        }
        throw;
    }
}

void VpnProvider::dispose()
{
    stopPingTimer();
    stopTrafficTimer();
    delete m_refreshTimer;
    m_refreshTimer = nullptr;
    spawn(this, [this] { return m_androidService.dispose(); });
    disconnect(this, &VpnProvider::changed, nullptr, nullptr);
}

// --- meters --------------------------------------------------------------------------

VpnStats VpnProvider::trafficReading(const QMap<QString, qint64> &counters, int ping)
{
    VpnStats s;
    s.download = qBound<qint64>(0, counters.value(QStringLiteral("down"), 0), VpnStats::kMaxCounter);
    s.upload = qBound<qint64>(0, counters.value(QStringLiteral("up"), 0), VpnStats::kMaxCounter);
    s.ping = ping;
    return s;
}

void VpnProvider::startTrafficTimer()
{
    stopTrafficTimer();
    m_trafficTimer = new QTimer(this);
    m_trafficTimer->setInterval(m_options.trafficPeriod);
    connect(m_trafficTimer, &QTimer::timeout, this, [this] {
        if (m_status == VpnStatus::connected)
            spawn(this, [this] { return trafficTick(); }, QStringLiteral("VpnProvider: traffic meter failed"));
    });
    m_trafficTimer->start();
}

void VpnProvider::stopTrafficTimer()
{
    delete m_trafficTimer;
    m_trafficTimer = nullptr;
}

QCoro::Task<> VpnProvider::trafficTick()
{
    const QMap<QString, qint64> counters = co_await owned(this, m_windowsService->getTrafficStats());
    updateTraffic(counters.value(QStringLiteral("down"), 0), counters.value(QStringLiteral("up"), 0));
}

void VpnProvider::updateTraffic(qint64 download, qint64 upload)
{
    if (m_status != VpnStatus::connected)
        return;
    m_stats = trafficReading({{QStringLiteral("down"), download}, {QStringLiteral("up"), upload}}, m_stats.ping);
    notify();
}

void VpnProvider::startPingTimer()
{
    stopPingTimer();
    spawn(this, [this] { return measurePing(); }, QStringLiteral("VpnProvider: ping failed"));
    m_pingTimer = new QTimer(this);
    m_pingTimer->setInterval(m_options.pingPeriod);
    connect(m_pingTimer, &QTimer::timeout, this, [this] {
        if (m_status == VpnStatus::connected)
            spawn(this, [this] { return measurePing(); }, QStringLiteral("VpnProvider: ping failed"));
    });
    m_pingTimer->start();
}

void VpnProvider::stopPingTimer()
{
    delete m_pingTimer;
    m_pingTimer = nullptr;
    m_pingClient.reset();
}

QCoro::Task<> VpnProvider::measurePing()
{
    const int ms = co_await measureTunnelPing();
    m_stats = VpnStats{m_stats.download, m_stats.upload, ms};
    notify();
}

QCoro::Task<int> VpnProvider::measureTunnelPing()
{
    if (!m_pingClient) {
        HttpClientSettings settings;
        settings.connectTimeout = m_options.pingConnectTimeout;
        settings.proxy = QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), quint16(kHttpPort));
        m_pingClient = makeHttpClient(settings, this);
    }
    const QUrl trace(m_options.pingTraceUrl);
    const QUrl fallback(m_options.pingFallbackUrl);
    const std::shared_ptr<HttpClient> client = m_pingClient;
    QElapsedTimer stopwatch;
    stopwatch.start();
    if (co_await answers(client, trace))
        co_return int(stopwatch.elapsed());
    stopwatch.restart();
    if (co_await answers(client, fallback))
        co_return int(stopwatch.elapsed());
    co_return 0;
}

} // namespace kivo

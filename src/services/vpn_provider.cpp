#include "services/vpn_provider.h"

#include "core/app_config.h"
#include "core/async.h"
#include "core/failures.h"
#include "core/log.h"
#include "platform/settings_store.h"
#include "services/marzban_service.h"
#include "services/remote_config_service.h"
#include "services/vpn_windows_service.h"

#include <QCoro/QCoroSignal>
#include <QTimer>

#include <limits>

namespace kivo {

const QString VpnProvider::kBypassEntryRefused = ConnectionSettings::bypassEntryRefused();

namespace {

const QString kLimitReached = QStringLiteral("limit_reached");
const QString kAccountChanged = QStringLiteral("The account changed while connecting. Connect again.");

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
      m_windowsService(std::move(windowsService)),
      m_settings(std::make_unique<ConnectionSettings>(store, m_options.defaultDnsServer)),
      m_meters(std::make_unique<ConnectionMeters>(
          ConnectionMeters::Options{m_options.pingTraceUrl, m_options.pingFallbackUrl, m_options.pingConnectTimeout,
                                    m_options.trafficPeriod, m_options.pingPeriod},
          m_windowsService.get(), [this] { return m_status == VpnStatus::connected; }))
{
    connect(m_settings.get(), &ConnectionSettings::changed, this, &VpnProvider::changed);
    connect(m_meters.get(), &ConnectionMeters::changed, this, &VpnProvider::changed);
    if (!m_windowsService->remoteServerIps && remoteConfig != nullptr) {
        m_windowsService->remoteServerIps = [rc = QPointer<RemoteConfigService>(remoteConfig)] {
            return rc ? rc->serverIps() : QStringList{};
        };
    }
    connect(m_windowsService.get(), &VpnWindowsService::engineExited, this, &VpnProvider::onEngineExited);
    connect(m_windowsService.get(), &VpnWindowsService::killSwitchFailed, this, &VpnProvider::onKillSwitchFailed);
    // The service outlives nothing of ours: it is our member, and goes first.
    m_windowsService->killSwitchOn = [this] { return killSwitch(); };
    m_windowsService->killSwitchSetting = [this] { return m_settings->storedKillSwitch(); };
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

// --- state ---------------------------------------------------------------------------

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
            m_windowsService->bypassDomains = m_settings->bypassDomains();
            co_await owned(this, m_windowsService->start(*m_currentLink));
            if (givenUp())
                co_return;
            if (userChanged()) {
                co_await abandonConnectStep(true);
                co_return;
            }
            m_status = VpnStatus::connected;
            m_meters->start();
            notify();
            finishConnectStep();
            co_return;
        } catch (const std::exception &e) {
            if (givenUp())
                co_return;
            lastFailure = errorText(e);
            Log::line(QStringLiteral("VpnProvider: Connection attempt %1 failed: %2").arg(attempt).arg(*lastFailure));
            if (killSwitch())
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
        if (killSwitch()) {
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
        m_meters->reset();
        m_status = VpnStatus::error;
        m_errorMessage = errorText(e);
        notify();
        throw;
    }
    m_status = VpnStatus::disconnected;
    m_meters->reset();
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
        if (killSwitch())
            Log::line(QStringLiteral("VpnProvider: Kill switch active, keeping proxy to block traffic"));
    }
    try {
        co_await owned(this, m_windowsService->shutDown(killSwitch()));
    } catch (const std::exception &e) {
        Log::line(QStringLiteral("VpnProvider: the connection could not be closed cleanly at the exit: ") + errorText(e));
    }
    m_meters->reset();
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
    m_meters->reset();
    m_status = VpnStatus::error;
    m_errorMessage = AppException(message).text();
    notify();
    // The engine service points the proxy at the dead port itself, straight from the
    // engine's address (killSwitchOn).
    if (killSwitch())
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

void VpnProvider::parseLocation(const QString &link)
{
    m_locationName = linkLocation(link);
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
            co_await owned(this, m_settings->load());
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

        if (settingsKnown && autoConnect())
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
    co_await owned(this, m_settings->load());
    co_await loadStoredLink();
    notify();
    if (m_autoConnectPending) {
        m_autoConnectPending = false;
        // Unless the user has connected meanwhile.
        if (autoConnect() && (m_status == VpnStatus::disconnected || m_status == VpnStatus::error))
            scheduleAutoConnect();
    }
}

void VpnProvider::dispose()
{
    m_meters->stop();
    delete m_refreshTimer;
    m_refreshTimer = nullptr;
    spawn(this, [this] { return m_androidService.dispose(); });
    disconnect(this, &VpnProvider::changed, nullptr, nullptr);
}
} // namespace kivo

/*
 * Connects the VPN provider to the desktop facilities given in Parts, any of which may be missing.
 * init() applies the launch-at-start-up choice, builds the tray, turns window close into hide,
 * follows the provider's changed() signal and registers the hot key that toggles the connection.
 * Each provider change rebuilds the tray menu and tooltip, and swaps the icon only when the status
 * differs from the last one seen. Exit first waits, up to exitWait, for the connection to shut
 * down, and then calls the exit callback.
 */
#include "services/desktop_service.h"

#include "core/async.h"
#include "core/failures.h"
#include "core/log.h"
#include "platform/settings_store.h"
#include "services/remote_config_service.h"
#include "services/vpn_provider.h"

#include <QCoro/QCoroSignal>
#include <QElapsedTimer>
#include <QTimer>

namespace kivo {

namespace {
// The tray's title, passed once when the tray is set up.
const QString kTitle = QStringLiteral("Kivo VPN");
} // namespace

DesktopService::DesktopService(Parts parts, QObject *parent) : QObject(parent), m_parts(std::move(parts)) {}

DesktopService::~DesktopService() = default;

QString DesktopService::iconFor(VpnStatus status)
{
    // Connecting and disconnecting share one icon; disconnected falls through to the plain icon.
    switch (status) {
    case VpnStatus::connecting:
    case VpnStatus::disconnecting: return QStringLiteral("assets/icon/tray_icon_connecting.ico");
    case VpnStatus::connected: return QStringLiteral("assets/icon/tray_icon_connected.ico");
    case VpnStatus::error: return QStringLiteral("assets/icon/tray_icon_error.ico");
    case VpnStatus::disconnected: break;
    }
    return QStringLiteral("assets/icon/tray_icon.ico");
}

QString DesktopService::toolTipFor(VpnStatus status)
{
    switch (status) {
    case VpnStatus::connecting: return QStringLiteral("Kivo VPN — Connecting...");
    case VpnStatus::connected: return QStringLiteral("Kivo VPN — Connected");
    case VpnStatus::disconnecting: return QStringLiteral("Kivo VPN — Disconnecting...");
    case VpnStatus::error: return QStringLiteral("Kivo VPN — Error");
    case VpnStatus::disconnected: break;
    }
    return QStringLiteral("Kivo VPN — Disconnected");
}

QString DesktopService::firstLabelFor(VpnStatus status)
{
    // Connecting and disconnecting show the same busy label, and every other status, error
    // included, offers to connect; the entry's action is the same toggle in every case.
    switch (status) {
    case VpnStatus::connected: return QStringLiteral("⬛  Отключить VPN");
    case VpnStatus::connecting:
    case VpnStatus::disconnecting: return QStringLiteral("⌛  Подключение...");
    default: return QStringLiteral("▶  Подключить VPN");
    }
}

QCoro::Task<> DesktopService::init(VpnProvider *vpn)
{
    m_vpn = vpn;

    // Setup runs before the choice is applied; any failure other than a sealed store is dropped,
    // leaving the entry as it was.
    if (m_parts.launch) {
        try {
            m_parts.launch->setup(m_parts.appName, m_parts.appPath);
            co_await applyLaunchChoice();
        } catch (const SettingsSealed &) {
            // The choice is unknown, not absent: nothing is turned on or stored as at a
            // first start until the store can read it.
            connect(
                m_parts.store, &SettingsStore::unsealed, this,
                [this] { spawn(this, [this] { return applyLaunchChoice(); }, QStringLiteral("DesktopService: launch at start-up")); },
                Qt::SingleShotConnection);
        } catch (...) {
        }
    }

    // A tray failure is logged inside initTray and does not stop the window, status and hot-key
    // setup below.
    initTray();

    if (m_parts.window) {
        connect(m_parts.window, &WindowControl::closeRequested, this, &DesktopService::onWindowClose);
        m_parts.window->setPreventClose(true);
    }

    if (m_vpn)
        connect(m_vpn, &VpnProvider::changed, this, &DesktopService::onVpnStatusChanged);

    if (m_parts.hotKey) {
        // Clearing earlier registrations and UniqueConnection keep a repeated init() from
        // registering the key or the slot twice.
        m_parts.hotKey->unregisterAll();
        connect(m_parts.hotKey, &GlobalHotKey::pressed, this, &DesktopService::toggleVpn, Qt::UniqueConnection);
        m_parts.hotKey->registerKey();
    }
}

// On at the first start; afterwards the user's stored choice holds. A stored "on" is
// written again so that the entry follows the program when it has moved.
QCoro::Task<> DesktopService::applyLaunchChoice()
{
    const QString key = QLatin1String(kLaunchAtStartupKey);
    std::optional<QString> stored;
    if (m_parts.store)
        stored = co_await m_parts.store->read(key);
    // Only an absent key or "true" turns the entry on; any other stored text, e.g. "false", leaves
    // it untouched.
    if (stored && *stored != QLatin1String("true"))
        co_return;
    m_parts.launch->enable();
    // The "true" is written only when nothing was stored, so later starts take the stored branch
    // above.
    if (!stored && m_parts.store)
        co_await m_parts.store->write(key, QStringLiteral("true"));
}

void DesktopService::initTray()
{
    try {
        if (!m_parts.tray)
            throw AppException(QStringLiteral("no tray facility"));
        m_parts.tray->init(kTitle, iconFor(VpnStatus::disconnected), toolTipFor(VpnStatus::disconnected));
        // Set before updateTrayMenu, which returns early until the tray is ready.
        m_trayReady = true;
        updateTrayMenu();
        connect(m_parts.tray, &Tray::trayEvent, this, [this](const QString &event) {
            if (event == QLatin1String("click")) {
                if (m_parts.window) {
                    m_parts.window->show();
                    m_parts.window->focus();
                }
            } else if (event == QLatin1String("right-click")) {
                m_parts.tray->popUpContextMenu();
            }
        });
    } catch (const std::exception &e) {
        Log::line(QStringLiteral("DesktopService: tray init failed: ") + errorText(e));
    }
}

void DesktopService::updateTrayMenu()
{
    if (!m_trayReady)
        return;
    try {
        // Without a provider the menu shows the label for disconnected.
        const VpnStatus status = m_vpn ? m_vpn->status() : VpnStatus::disconnected;
        QList<TrayMenuEntry> menu;
        menu << TrayMenuEntry{firstLabelFor(status), true, [this] { toggleVpn(); }};
        menu << TrayMenuEntry::separator();
        menu << TrayMenuEntry{QStringLiteral("🌐  Наш сайт"), true, [this] {
                                  // With no remote config an empty address is passed, which opens
                                  // nothing.
                                  openAddress(m_parts.remoteConfig ? m_parts.remoteConfig->websiteUrl() : QString());
                              }};
        menu << TrayMenuEntry{QStringLiteral("💬  Telegram"), true, [this] {
                                  openAddress(m_parts.remoteConfig ? m_parts.remoteConfig->tgChannelUrl() : QString());
                              }};
        menu << TrayMenuEntry::separator();
        menu << TrayMenuEntry{QStringLiteral("🖥  Открыть окно"), true, [this] {
                                  if (m_parts.window) {
                                      m_parts.window->show();
                                      m_parts.window->focus();
                                  }
                              }};
        menu << TrayMenuEntry{QStringLiteral("❌  Выход"), true, [this] {
                                  spawn(this, [this] { return exitApp(); }, QStringLiteral("DesktopService: exit"));
                              }};
        m_parts.tray->setContextMenu(menu);
        // Kept only after the tray has accepted it, so menu() matches what the tray shows.
        m_menu = menu;
    } catch (const std::exception &e) {
        Log::line(QStringLiteral("DesktopService: updateTrayMenu error: ") + errorText(e));
    }
}

void DesktopService::onVpnStatusChanged()
{
    if (!m_vpn)
        return;
    const VpnStatus status = m_vpn->status();
    // The icon is swapped only on a new status; the menu and tooltip below are rebuilt on every
    // changed().
    if (status != m_lastStatus) {
        m_lastStatus = status;
        updateTrayIcon();
    }
    updateTrayMenu();
    updateTrayTooltip();
}

void DesktopService::updateTrayIcon()
{
    if (!m_trayReady || !m_vpn)
        return;
    try {
        m_parts.tray->setIcon(iconFor(m_vpn->status()));
    } catch (...) {
    }
}

void DesktopService::updateTrayTooltip()
{
    if (!m_trayReady || !m_vpn)
        return;
    try {
        m_parts.tray->setToolTip(toolTipFor(m_vpn->status()));
    } catch (...) {
    }
}

void DesktopService::onWindowClose()
{
    // Hides the window only while close prevention is on; otherwise nothing is done here.
    if (m_parts.window && m_parts.window->isPreventClose())
        m_parts.window->hide();
}

void DesktopService::toggleVpn()
{
    if (!m_vpn)
        return;
    VpnProvider *vpn = m_vpn;
    // The provider pointer and the premium flag are captured by value, so the spawned toggle does
    // not refer to this service.
    const bool premium = m_parts.hasPremiumAccess && m_parts.hasPremiumAccess();
    spawn(vpn, [vpn, premium] { return vpn->toggle(premium); }, QStringLiteral("DesktopService: toggle"));
}

bool DesktopService::openAddress(const QString &address)
{
    return m_parts.urlLauncher.open(address);
}

QCoro::Task<> DesktopService::exitApp()
{
    // A second exit request while the first is still waiting returns at once.
    if (m_exiting)
        co_return;
    m_exiting = true;
    // Leaving while the proxy still points at our engine would cut the user off the
    // network until the next start: the connection ends first, whatever its state (a
    // connect under way is given up), within bounds. Past them the engine service's own
    // end still has the last word on the proxy.
    if (m_vpn) {
        QPointer<VpnProvider> vpn = m_vpn;
        auto done = std::make_shared<bool>(false); // outlives this frame if the wait gives up
        // The pointer and the flag are parameters, not captures, so the coroutine frame holds its
        // own copies and does not refer to this frame after the wait gives up.
        auto run = [](QPointer<VpnProvider> v, std::shared_ptr<bool> flag) -> QCoro::Task<> {
            if (v)
                co_await v->shutDown();
            *flag = true;
        };
        // The task runs without being awaited, so the loop below can stop waiting once exitWait
        // has passed.
        auto task = run(vpn, done);
        QElapsedTimer clock;
        clock.start();
        // Polls every 20 ms; with the default 3000 ms exitWait that is about 150 checks at most
        // before giving up.
        while (!*done && clock.elapsed() < m_parts.exitWait.count())
            co_await sleepFor(this, std::chrono::milliseconds(20));
        if (!*done)
            Log::line(QStringLiteral("DesktopService: exiting before the disconnect finished"));
    }
    // Without an exit callback the method returns after the wait and the process goes on.
    if (m_parts.exit)
        m_parts.exit(0);
}

bool DesktopService::isLaunchAtStartupEnabled() const
{
    try {
        // A missing launch facility and a check that throws both read as off.
        return m_parts.launch && m_parts.launch->isEnabled();
    } catch (...) {
        return false;
    }
}

QCoro::Task<> DesktopService::setLaunchAtStartup(bool on)
{
    if (!m_parts.launch)
        co_return;
    try {
        if (on)
            m_parts.launch->enable();
        else
            m_parts.launch->disable();
    } catch (...) {
    }
    // The choice is the user's even when the entry could not be changed this time.
    try {
        // Without a store the choice is applied but not kept, and a failed write is dropped.
        if (m_parts.store)
            co_await m_parts.store->write(QLatin1String(kLaunchAtStartupKey), on ? QStringLiteral("true") : QStringLiteral("false"));
    } catch (...) {
    }
}

} // namespace kivo

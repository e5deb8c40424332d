/*
 * Builds the root widget's stack of pages and, whenever the language, auth or remote-config
 * service notifies (or the VPN provider's dark flag changes), re-reads the services into a State
 * and shows the page that State calls for. refresh() runs read() then apply(); apply() first
 * records a device session when one is due, then choose() picks the page and showPage() switches
 * the stack. The navigator's first page is swapped only when firstScreenFor() gives a different
 * answer from last time. The theme is applied once on the first app page, and later dark-mode
 * changes cross-fade while the shell is showing. The choice functions are static and read only
 * their State, so a test can pass its own State to apply().
 */
#include "screens/kivo_vpn_app.h"

#include "core/async.h"
#include "screens/app_pages.h"
#include "screens/auth_screen.h"
#include "screens/connection_error_notice.h"
#include "screens/home_screen.h"
#include "services/auth_service.h"
#include "services/desktop_service.h"
#include "services/device_service.h"
#include "services/lang_service.h"
#include "services/remote_config_service.h"
#include "services/vpn_provider.h"
#include "theme/app_theme.h"
#include "widgets/app_shell.h"
#include "widgets/navigator.h"
#include "widgets/pill_button.h"

#include <QCoreApplication>
#include <QStackedLayout>
#include <QTimer>

#include <chrono>

namespace kivo {

namespace {

// Monotonic milliseconds, the default clock for the session-recording interval; changes of the
// wall clock do not move it.
qint64 steadyMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

KivoVpnApp::KivoVpnApp(ScreenServices services, bool configLoaded, Options options, QWidget *parent)
    : QWidget(parent), m_services(std::move(services)), m_configLoaded(configLoaded), m_options(std::move(options))
{
    setObjectName(QStringLiteral("kivoVpnApp"));
    // Defaults fill only the hooks the caller left empty. The recording default runs
    // DeviceService::recordCurrentSession as a detached task and passes spawn a message for a
    // failure.
    if (!m_options.recordSession) {
        DeviceService *devices = &m_services.devices;
        m_options.recordSession = [devices] {
            spawn(devices, [devices] { return devices->recordCurrentSession(); },
                  QStringLiteral("DeviceService: recording the session failed"));
        };
    }
    if (!m_options.now)
        m_options.now = steadyMs;
    // Both exit buttons call through m_services.exitApp, so replacing this hook replaces quitting;
    // the default leaves the event loop with code 0.
    if (!m_services.exitApp)
        m_services.exitApp = [] { QCoreApplication::exit(0); };

    // The order in which pages are added does not matter, because showPage selects each page by
    // its widget pointer and never by index.
    m_stack = new QStackedLayout(this);
    m_stack->setContentsMargins(0, 0, 0, 0);

    m_loading = new LoadingPage(this);
    m_stack->addWidget(m_loading);

    const QColor red = QColor::fromRgb(Palette::red);
    m_backendError = new StatusPage(QStringLiteral("cloud_off"), red, QStringLiteral("Ошибка подключения"), 14, this);
    m_backendError->setObjectName(QStringLiteral("backendErrorPage"));
    m_backendError->setBody(QStringLiteral(
        "Не удалось загрузить данные с сервера Firebase. Проверьте интернет или попробуйте позже."));
    connect(m_backendError->addButton(QStringLiteral("ВЫЙТИ"), true), &PillButton::clicked, this,
            [this] { m_services.exitApp(); });
    m_stack->addWidget(m_backendError);

    // The body is set from auth's lastError each time this page is chosen. The retry and sign-out
    // buttons run their auth calls as detached tasks, so the page itself changes only on the next
    // notification that leads to refresh().
    m_profileError = new StatusPage(QStringLiteral("error_outline"), red, QStringLiteral("Ошибка загрузки данных"), 14, this);
    m_profileError->setObjectName(QStringLiteral("profileErrorPage"));
    AuthService *auth = &m_services.auth;
    PillButton *retry = m_profileError->addButton(QStringLiteral("ПОПРОБОВАТЬ СНОВА"), true);
    retry->setObjectName(QStringLiteral("retryButton"));
    connect(retry, &PillButton::clicked, this, [auth] {
        spawn(auth, [auth] { return auth->reloadUser(); }, QStringLiteral("AuthService: reload failed"));
    });
    PillButton *signOut = m_profileError->addButton(QStringLiteral("ВЫЙТИ ИЗ АККАУНТА"), false, red);
    signOut->setObjectName(QStringLiteral("signOutButton"));
    connect(signOut, &PillButton::clicked, this, [auth] {
        spawn(auth, [auth] { return auth->signOut(); }, QStringLiteral("AuthService: sign-out failed"));
    });
    m_stack->addWidget(m_profileError);

    m_maintenance = new StatusPage(QStringLiteral("build"), QColor::fromRgb(Palette::orange),
                                   QStringLiteral("Технические работы"), 16, this);
    m_maintenance->setObjectName(QStringLiteral("maintenancePage"));
    connect(m_maintenance->addButton(QStringLiteral("ВЫЙТИ"), true), &PillButton::clicked, this,
            [this] { m_services.exitApp(); });
    m_stack->addWidget(m_maintenance);

    m_shell = new AppShell(this);
    m_stack->addWidget(m_shell);
    // Why the connection failed or was lost, whichever page is on top.
    new ConnectionErrorNotice(m_services.vpn, m_services.lang, m_shell->snackBars(), this);

    connect(&m_services.lang, &LangService::changed, this, &KivoVpnApp::refresh);
    connect(&m_services.auth, &AuthService::changed, this, &KivoVpnApp::refresh);
    // The provider notifies every second while connected; of it the root needs only the
    // dark flag.
    connect(&m_services.vpn, &VpnProvider::changed, this, [this] {
        // m_dark stays unset until the first app page is shown, so until then every VPN notice
        // refreshes; afterwards only a change of the dark flag does. Example: connected in dark
        // mode, the per-second notices with isDarkMode() still true are dropped.
        if (!m_dark || *m_dark != m_services.vpn.isDarkMode())
            refresh();
    });
    connect(&m_services.remoteConfig, &RemoteConfigService::changed, this, &KivoVpnApp::refresh);
    // Runs before the first refresh, so desktop setup starts even while the loading or an error
    // page is showing.
    initDesktopOnce();
    refresh();
}

KivoVpnApp::~KivoVpnApp() = default;

// The checks run in priority order: a failed config load outranks everything, then loading, then a
// profile error, then maintenance. Example: configLoaded and langLoaded true, authInitialized
// false and maintenance true give loading, not maintenance, because loading is checked first.
KivoVpnApp::Shown KivoVpnApp::choose(const State &s)
{
    if (!s.configLoaded)
        return Shown::backendError;
    if (!s.langLoaded || !s.authInitialized)
        return Shown::loading;
    if (s.lastError)
        return Shown::profileError;
    if (s.maintenance)
        return Shown::maintenance;
    return Shown::app;
}

KivoVpnApp::FirstScreen KivoVpnApp::firstScreenFor(const State &s)
{
    // Guests go to home like signed-in users; the sign-in screen comes first only when there is
    // neither a user, nor a stored session, nor guest mode.
    return !s.hasUser && !s.guest ? FirstScreen::auth : FirstScreen::home;
}

bool KivoVpnApp::recordsSession(const State &s)
{
    return s.hasUser && !s.guest;
}

KivoVpnApp::State KivoVpnApp::read() const
{
    State s;
    s.configLoaded = m_configLoaded;
    s.langLoaded = m_services.lang.isLoaded();
    s.authInitialized = m_services.auth.isInitialized();
    s.lastError = m_services.auth.lastError();
    s.maintenance = m_services.remoteConfig.isMaintenance();
    s.maintenanceMessage = m_services.remoteConfig.maintenanceMessage();
    // A stored manual session counts as a user even when auth holds no current user object.
    s.hasUser = m_services.auth.currentUser().has_value() || m_services.auth.manualSession().has_value();
    s.guest = m_services.auth.isGuest();
    // Without a uid the state carries an empty string, and maybeRecordSession compares that empty
    // string like any other uid.
    s.uid = m_services.auth.uid().value_or(QString());
    s.dark = m_services.vpn.isDarkMode();
    s.locale = m_services.lang.locale();
    return s;
}

void KivoVpnApp::refresh()
{
    apply(read());
}

void KivoVpnApp::initDesktopOnce()
{
    if (m_desktopInitialized)
        return;
    m_desktopInitialized = true;
    if (DesktopService *desktop = m_services.desktop) {
        VpnProvider *vpn = &m_services.vpn;
        spawn(desktop, [desktop, vpn] { return desktop->init(vpn); },
              QStringLiteral("DesktopService: init failed"));
    }
}

void KivoVpnApp::maybeRecordSession(const State &s)
{
    if (!recordsSession(s)) {
        // The next sign-in records again, even for the same user.
        m_recordedFor.reset();
        return;
    }
    const qint64 now = m_options.now();
    // For the same user within kSessionRefreshMs (900,000 ms) of the last recording, nothing
    // happens. Example: recorded at 1,000,000 ms, a refresh at 1,600,000 ms is skipped, and one at
    // 1,900,000 ms records again because the difference is no longer below the limit. A different
    // uid records at once, whatever the time.
    if (m_recordedFor == s.uid && now - m_recordedAt < kSessionRefreshMs)
        return;
    // Marked before the deferred call runs, so several refreshes in the same pass see a difference
    // of 0 and schedule only one recording.
    m_recordedFor = s.uid;
    m_recordedAt = now;
    // After the current pass, as the services' notice that caused it has been handled.
    QTimer::singleShot(0, this, [this] { m_options.recordSession(); });
}

void KivoVpnApp::apply(const State &s)
{
    // Recording depends only on the user and guest flags, not on the page chosen, so it also
    // happens while an error or maintenance page shows.
    maybeRecordSession(s);
    const Shown shown = choose(s);
    showPage(shown, s);
}

void KivoVpnApp::showPage(Shown shown, const State &s)
{
    m_shown = shown;
    switch (shown) {
    case Shown::backendError: m_stack->setCurrentWidget(m_backendError); return;
    case Shown::loading: m_stack->setCurrentWidget(m_loading); return;
    case Shown::profileError:
        // choose() returns profileError only when lastError holds a value, so this dereference is
        // backed.
        m_profileError->setBody(*s.lastError);
        m_stack->setCurrentWidget(m_profileError);
        return;
    case Shown::maintenance:
        m_maintenance->setBody(s.maintenanceMessage);
        m_stack->setCurrentWidget(m_maintenance);
        return;
    case Shown::app: break;
    }
    // Theme and first screen are handled only for the app page, so m_dark stays unset and the
    // navigator untouched while other pages show.
    applyTheme(s.dark);
    const FirstScreen first = firstScreenFor(s);
    // m_first starts at none, so the first time the app page is shown a page is always built.
    // Later refreshes build a new one only when the choice switches between sign-in and home.
    if (first != m_first) {
        m_first = first;
        // Both branches are cast to Page * so the conditional has one common type.
        Page *page = first == FirstScreen::auth ? static_cast<Page *>(new AuthScreen(m_services))
                                                : static_cast<Page *>(new HomeScreen(m_services));
        m_shell->navigator()->replaceFirst(page);
    }
    m_stack->setCurrentWidget(m_shell);
}

void KivoVpnApp::applyTheme(bool dark)
{
    // This also keeps each refresh from re-applying an unchanged theme.
    if (m_dark == dark)
        return;
    const bool first = !m_dark.has_value();
    m_dark = dark;
    const auto change = [this, dark] { AppTheme::apply(m_shell, AppTheme::theme(dark)); };
    // The first theme, and a change made while another page covers the shell, are applied at once;
    // only a change on the visible shell cross-fades over kThemeFadeMs (200 ms).
    if (first || m_stack->currentWidget() != m_shell)
        change();
    else
        crossFade(m_shell, kThemeFadeMs, change);
}

} // namespace kivo

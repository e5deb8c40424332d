/*
 * Builds the settings page as a scrolling column of titled cards of ListRow entries separated by
 * indented dividers, followed by a version line and a sign-out button. addSection and addRow
 * create the widgets and record each one with its Russian and English text in m_texts. refresh
 * then sets every text for the current language. It also shows the admin section only for user ids
 * listed by the remote config, and updates the version line and the startup switch. Row clicks
 * push subpages onto the shell's navigator, open addresses through the desktop service, export
 * logs or start sign-out. The launch-at-startup switch shows a new state only after a coroutine
 * has applied it.
 */
#include "screens/settings_screen.h"

#include "screens/admin_chat_list_screen.h"
#include "screens/chat_screen.h"
#include "screens/devices_screen.h"

#include "core/async.h"
#include "core/log.h"
#include "screens/automation_privacy_screen.h"
#include "screens/bypass_domains_screen.h"
#include "screens/profile_detail_screen.h"
#include "screens/tos_screen.h"
#include "services/auth_service.h"
#include "services/desktop_service.h"
#include "services/lang_service.h"
#include "services/log_service.h"
#include "services/remote_config_service.h"
#include "theme/app_theme.h"
#include "widgets/app_shell.h"
#include "widgets/card.h"
#include "widgets/divider.h"
#include "widgets/list_row.h"
#include "widgets/pill_button.h"
#include "widgets/scroll_view.h"
#include "widgets/section_header.h"
#include "widgets/snack_bar.h"
#include "widgets/switch.h"

#include <QCoreApplication>
#include <QLabel>
#include <QUrl>
#include <QVBoxLayout>

namespace kivo {


namespace {
// Where a row's label starts: the row's margin, its icon box and the gap after it.
constexpr int kLabelIndent = 16 + 40 + 16;
} // namespace

SettingsScreen::SettingsScreen(const ScreenServices &services, QWidget *parent) : Page(parent), m_services(services)
{
    setObjectName(QStringLiteral("settingsScreen"));
    auto *scroll = new ScrollView(this);
    scroll->setObjectName(QStringLiteral("settingsScroll"));
    // Created without a parent and before any section, because addSection and addRow read its
    // layout. scroll->setWidget adopts it later.
    m_column = new QWidget;
    auto *col = new QVBoxLayout(m_column);
    col->setContentsMargins(12, 0, 12, 24);
    col->setSpacing(0);

    m_adminCard = addSection("adminSection", "ПАНЕЛЬ УПРАВЛЕНИЯ", "ADMIN PANEL");
    // addSection pushes its header last into m_texts, so back() here is the admin section's
    // header.
    m_adminHeader = static_cast<SectionHeader *>(m_texts.back().target);
    connect(addRow(m_adminCard, "rowAdminChats", QStringLiteral("mark_chat_unread"), "ОТВЕТИТЬ НА ВОПРОСЫ",
                   "REPLY TO QUESTIONS"),
            &ListRow::clicked, this, [this] { push(new AdminChatListScreen(m_services)); });

    Card *profile = addSection("profileSection", "ПРОФИЛЬ", "PROFILE");
    connect(addRow(profile, "rowProfile", QStringLiteral("person_outline"), "Управление аккаунтом", "Account Management"),
            &ListRow::clicked, this, [this] { push(new ProfileDetailScreen(m_services)); });
    connect(addRow(profile, "rowDevices", QStringLiteral("devices"), "Мои устройства", "My Devices"), &ListRow::clicked,
            this, [this] { push(new DevicesScreen(m_services)); });

    Card *support = addSection("supportSection", "ПОДДЕРЖКА", "SUPPORT");
    connect(addRow(support, "rowSupportChat", QStringLiteral("chat_bubble_outline"), "Чат с поддержкой", "Support Chat"),
            &ListRow::clicked, this, [this] { push(new ChatScreen(m_services)); });
    connect(addRow(support, "rowExportLogs", QStringLiteral("bug_report"), "Экспорт логов (для отладки)", "Export Logs"),
            &ListRow::clicked, this, &SettingsScreen::exportLogs);

    Card *community = addSection("communitySection", "СООБЩЕСТВО", "COMMUNITY");
    connect(addRow(community, "rowWebsite", QStringLiteral("public"), "Наш Веб-сайт", "Our Website"), &ListRow::clicked,
            this, [this] { launchUrl(m_services.remoteConfig.websiteUrl()); });
    connect(addRow(community, "rowTelegram", QStringLiteral("telegram"), "Наш Телеграм канал", "Our Telegram Channel"),
            &ListRow::clicked, this, [this] { launchUrl(m_services.remoteConfig.tgChannelUrl()); });

    Card *desktop = addSection("desktopSection", "НАСТРОЙКИ WINDOWS", "WINDOWS SETTINGS");
    ListRow *launch = addRow(desktop, "rowLaunchAtStartup", QStringLiteral("launch"), "Запуск при старте", "Launch at startup");
    m_launchSwitch = launch->setTrailingSwitch();
    // Only the switch reacts, not the row around it.
    launch->setTappable(false);
    // clicked fires only on user clicks, not on setChecked. The programmatic updates in refresh
    // and the flip handlers therefore do not re-enter this slot.
    connect(m_launchSwitch, &QAbstractButton::clicked, this, &SettingsScreen::flipLaunchAtStartup);
    ListRow *hotKeys = addRow(desktop, "rowHotkeys", QStringLiteral("keyboard_command_key"), "Горячие клавиши", "Hotkeys");
    // A fixed shortcut label. The row is not tappable, so nothing happens on a click.
    hotKeys->setTrailingText(QStringLiteral("Ctrl+Alt+V"));
    hotKeys->setTappable(false);
    connect(addRow(desktop, "rowBypass", QStringLiteral("public"), "Исключения сайтов", "Website Bypass"),
            &ListRow::clicked, this, [this] { push(new BypassDomainsScreen(m_services)); });

    Card *more = addSection("additionalSection", "ДОПОЛНИТЕЛЬНО", "ADDITIONAL");
    connect(addRow(more, "rowAutomation", QStringLiteral("shield"), "Автоматизация", "Automation"), &ListRow::clicked,
            this, [this] { push(new AutomationPrivacyScreen(m_services)); });
    connect(addRow(more, "rowTerms", QStringLiteral("description"), "Соглашение", "Terms"), &ListRow::clicked, this,
            [this] { push(new TosScreen(m_services)); });
    connect(addRow(more, "rowPaymentPrivacy", QStringLiteral("privacy_tip"), "Политика платежей", "Payment Privacy"),
            &ListRow::clicked, this, [this] { launchUrl(m_services.paymentPrivacyUrl); });
    connect(addRow(more, "rowPaymentTerms", QStringLiteral("gavel"), "Условия платежей", "Payment Terms"),
            &ListRow::clicked, this, [this] { launchUrl(m_services.paymentTermsUrl); });

    col->addSpacing(28);
    const Theme theme = AppTheme::theme(true);
    m_versionLabel = new QLabel(m_column);
    m_versionLabel->setObjectName(QStringLiteral("versionLabel"));
    m_versionLabel->setAlignment(Qt::AlignCenter);
    m_versionLabel->setFont(theme.font(TextRole::bodySmall));
    QPalette muted = m_versionLabel->palette();
    muted.setColor(QPalette::WindowText, QColor::fromRgb(Palette::secondaryText));
    m_versionLabel->setPalette(muted);
    col->addWidget(m_versionLabel);
    col->addSpacing(8);
    m_signOut = new PillButton(QString(), PillButton::Variant::text, m_column);
    m_signOut->setObjectName(QStringLiteral("signOutButton"));
    m_signOut->setColor(QColor::fromRgb(Palette::red));
    // The button's text is kept in m_texts like the rows' text, so refresh relabels it on a
    // language change.
    m_texts.push_back({m_signOut, "Выйти из аккаунта", "Sign Out"});
    col->addWidget(m_signOut, 0, Qt::AlignHCenter);
    col->addStretch(1);
    connect(m_signOut, &PillButton::clicked, this, [this] {
        AuthService *auth = &m_services.auth;
        // The task lambda captures only the auth service pointer, not this screen.
        spawn(auth, [auth] { return auth->signOut(); }, QStringLiteral("SettingsScreen: sign-out failed"));
    });

    scroll->setWidget(m_column);
    body()->addWidget(scroll);

    // Any change to the language, the signed-in user or the remote config re-runs refresh, which
    // can relabel everything and show or hide the admin section.
    connect(&m_services.lang, &LangService::changed, this, &SettingsScreen::refresh);
    connect(&m_services.auth, &AuthService::changed, this, &SettingsScreen::refresh);
    connect(&m_services.remoteConfig, &RemoteConfigService::changed, this, &SettingsScreen::refresh);
    // loadInitialData must come before refresh, because refresh shows m_version and
    // m_launchAtStartup.
    loadInitialData();
    refresh();
}

Card *SettingsScreen::addSection(const char *name, const char *ru, const char *en)
{
    // The cast holds because the constructor installed a QVBoxLayout on m_column before the first
    // section.
    auto *col = static_cast<QVBoxLayout *>(m_column->layout());
    auto *header = new SectionHeader(QString(), m_column);
    // A section named "profileSection" gets a header named "profileSectionHeader".
    header->setObjectName(QLatin1String(name) + QStringLiteral("Header"));
    m_texts.push_back({header, ru, en});
    col->addWidget(header);
    auto *card = new Card(m_column);
    card->setObjectName(QLatin1String(name));
    auto *rows = new QVBoxLayout(card);
    rows->setContentsMargins(0, 4, 0, 4);
    rows->setSpacing(0);
    col->addWidget(card);
    return card;
}

ListRow *SettingsScreen::addRow(Card *card, const char *name, const QString &icon, const char *ru, const char *en)
{
    auto *rows = static_cast<QVBoxLayout *>(card->layout());
    // Dividers go only between rows: the first row of a card finds an empty layout and gets none.
    // The indent of 16 + 40 + 16 = 72 starts the line under the labels.
    if (rows->count() > 0)
        rows->addWidget(new Divider(kLabelIndent, card));
    auto *row = new ListRow(icon, QString(), card);
    row->setObjectName(QLatin1String(name));
    row->setIconColor(QColor::fromRgb(Palette::primary));
    row->setTrailingChevron();
    // The longest labels ("Экспорт логов (для отладки)") fit the window's width whole.
    QFont f = row->titleLabel()->font();
    f.setPixelSize(15);
    row->titleLabel()->setFont(f);
    m_texts.push_back({row, ru, en});
    rows->addWidget(row);
    return row;
}

void SettingsScreen::refresh()
{
    const LangService &l = m_services.lang;
    setTitle(l.t(QStringLiteral("settings")));
    for (const Texted &t : m_texts) {
        // The target's type decides which setter gets the text. A target of any other type gets no
        // text.
        const QString text = pickText(l, QString::fromUtf8(t.ru), QString::fromUtf8(t.en));
        if (auto *row = qobject_cast<ListRow *>(t.target))
            row->setTitle(text);
        else if (auto *header = qobject_cast<SectionHeader *>(t.target))
            header->setText(text);
        else if (auto *button = qobject_cast<PillButton *>(t.target))
            button->setText(text);
    }
    const std::optional<QString> uid = m_services.auth.uid();
    // Signed out (no uid) or an id absent from the admin list hides the admin header and card.
    const bool admin = uid && m_services.remoteConfig.adminUids().contains(*uid);
    m_adminHeader->setVisible(admin);
    m_adminCard->setVisible(admin);
    m_versionLabel->setText(QStringLiteral("Version ") + m_version);
    m_launchSwitch->setChecked(m_launchAtStartup);
}

void SettingsScreen::loadInitialData()
{
    const QString version = QCoreApplication::applicationVersion();
    // An empty application version keeps the default held in m_version.
    if (!version.isEmpty())
        m_version = version;
    // Without a desktop service the switch starts off.
    m_launchAtStartup = m_services.desktop && m_services.desktop->isLaunchAtStartupEnabled();
}

void SettingsScreen::push(Page *page)
{
    // With no shell above this screen the page has no owner, so it is deleted here.
    if (AppShell *shell = AppShell::of(this))
        shell->navigator()->push(page);
    else
        delete page;
}

void SettingsScreen::launchUrl(const QString &url)
{
    if (url.isEmpty())
        return;
    // A successful open returns here. Only a failure is logged below.
    if (m_services.desktop && m_services.desktop->openAddress(url))
        return;
    // Without its query: it may carry a token.
    const QUrl shown = QUrl(url).adjusted(QUrl::RemoveQuery | QUrl::RemoveUserInfo | QUrl::RemoveFragment);
    Log::line(QStringLiteral("Could not launch ") + shown.toString());
}

void SettingsScreen::exportLogs()
{
    // The optional is empty when the export gave no path. In that case no notice is shown.
    const std::optional<QString> path = LogService::exportLogs();
#ifndef Q_OS_WIN
    // Here the file manager only shows the folder: the notice tells which file to take.
    if (path) {
        if (SnackBarQueue *bar = SnackBarQueue::of(this))
            bar->show(pickText(m_services.lang, QStringLiteral("Логи сохранены: "), QStringLiteral("Logs saved: ")) + *path,
                      SnackKind::info, 6000);
    }
#else
    // On Windows no notice is shown. Q_UNUSED keeps the unused path from raising a warning.
    Q_UNUSED(path);
#endif
}

void SettingsScreen::flipLaunchAtStartup()
{
    // The click has flipped the switch already; it shows the new value once the change is made.
    const bool on = m_launchSwitch->isChecked();
    // Puts the switch back to the last applied value until the coroutine finishes. For example, a
    // click on an off switch reads true here, shows off again, and the switch turns on only at the
    // end of changeLaunchAtStartup.
    m_launchSwitch->setChecked(m_launchAtStartup);
    spawn(this, [this, on] { return changeLaunchAtStartup(on); }, QStringLiteral("SettingsScreen: launch at startup"));
}

QCoro::Task<> SettingsScreen::changeLaunchAtStartup(bool on)
{
    if (DesktopService *desktop = m_services.desktop)
        co_await owned(this, desktop->setLaunchAtStartup(on));
    // With no desktop service the requested value is still stored and shown.
    m_launchAtStartup = on;
    m_launchSwitch->setChecked(on);
}

} // namespace kivo

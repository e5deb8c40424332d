/*
 * Builds the automation and privacy settings page: cards of rows, each row an icon in a tinted
 * square, a title, an explanation and a control at the end. The bypass row opens the domain list;
 * the switches and the DNS choice send their new value to VpnProvider through spawn. Each handler
 * calls refresh first, and refresh sets every control to what the provider holds, so the page
 * always shows the provider's state. refresh also rewrites the language-dependent texts and runs
 * again on each provider or language change.
 */
#include "screens/automation_privacy_screen.h"

#include "core/async.h"
#include "screens/bypass_domains_screen.h"
#include "services/lang_service.h"
#include "services/vpn_provider.h"
#include "theme/app_theme.h"
#include "widgets/app_shell.h"
#include "widgets/card.h"
#include "widgets/divider.h"
#include "widgets/drop_down.h"
#include "widgets/material_icon.h"
#include "widgets/scroll_view.h"
#include "widgets/section_header.h"
#include "widgets/switch.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

namespace kivo {

namespace {

// The side of a row's icon square.
constexpr int kIconBox = 40;
// 16 margin + 40 icon + 14 spacing = 70, the x where a row's texts begin. Dividers are indented by
// this so they line up with the text.
constexpr int kLabelIndent = 16 + kIconBox + 14;

// One row of a settings card: an icon in a square tinted with its colour, a bold title
// over a wrapped explanation, and the row's control at the end. A row with an action
// (the bypass row) is a button as a whole.
class SettingRow : public QWidget {
public:
    SettingRow(const QString &icon, const QColor &color, QWidget *parent) : QWidget(parent)
    {
        auto *h = new QHBoxLayout(this);
        h->setContentsMargins(16, 14, 16, 14);
        h->setSpacing(14);
        auto *box = new Card(this);
        QColor tint = color;
        // The square takes the icon's colour at 12 % alpha, with no border.
        tint.setAlphaF(0.12);
        box->setFill(tint);
        box->setBorderVisible(false);
        box->setRadius(12);
        box->setFixedSize(kIconBox, kIconBox);
        auto *iconView = new IconView(icon, 22, box);
        iconView->setColor(color);
        // Centres the 22-pixel icon in the 40-pixel square: (40 − 22) / 2 = 9.
        iconView->move((kIconBox - 22) / 2, (kIconBox - 22) / 2);
        h->addWidget(box, 0, Qt::AlignVCenter);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(3);
        const Theme theme = AppTheme::theme(true);
        title = new QLabel(this);
        QFont titleFont = theme.font(TextRole::titleMedium);
        titleFont.setPixelSize(15);
        titleFont.setBold(true);
        title->setFont(titleFont);
        title->setWordWrap(true);
        texts->addWidget(title);
        text = new QLabel(this);
        QFont small = theme.font(TextRole::bodySmall);
        small.setPixelSize(11);
        text->setFont(small);
        text->setWordWrap(true);
        QPalette p = text->palette();
        p.setColor(QPalette::WindowText, QColor::fromRgb(Palette::secondaryText));
        text->setPalette(p);
        texts->addWidget(text);
        h->addLayout(texts, 1);
        // Kept so setControl can append after the texts, putting the control at the row's right
        // end.
        m_layout = h;
    }
    void setControl(QWidget *control) { m_layout->addWidget(control, 0, Qt::AlignVCenter); }
    // Only a row with an action reacts to clicks and keys, and only it takes focus.
    void setAction(std::function<void()> action)
    {
        m_action = std::move(action);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
    }

    QLabel *title;
    QLabel *text;

protected:
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        // Fires only if the release lands inside the row, so dragging off the row cancels the
        // press.
        if (m_action && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
            m_action();
    }
    void keyPressEvent(QKeyEvent *event) override
    {
        // Return, Enter and Space trigger the action; other keys pass on, so focus navigation
        // still works.
        if (m_action && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space))
            m_action();
        else
            QWidget::keyPressEvent(event);
    }
    void paintEvent(QPaintEvent *) override
    {
        // The row paints nothing of its own except a faint highlight, at alpha 24, while it has
        // focus.
        if (!hasFocus())
            return;
        QPainter p(this);
        QColor veil = palette().color(QPalette::Highlight);
        veil.setAlpha(24);
        p.fillRect(rect(), veil);
    }

private:
    QHBoxLayout *m_layout;
    std::function<void()> m_action;
};

Card *sectionCard(QWidget *parent)
{
    // Zero margins let rows and dividers span the card edge to edge; addToCard fetches this same
    // layout.
    auto *card = new Card(parent);
    card->setRadius(20);
    auto *v = new QVBoxLayout(card);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    return card;
}

void addToCard(Card *card, QWidget *row)
{
    auto *v = static_cast<QVBoxLayout *>(card->layout());
    // Adds a divider before every row except the first: three rows give row, divider, row,
    // divider, row. The cast relies on a card made by sectionCard.
    if (v->count() > 0)
        v->addWidget(new Divider(kLabelIndent, card));
    row->setParent(card);
    v->addWidget(row);
}

// A switch row's fixed Russian texts.
SettingRow *row(Card *card, const QString &icon, QRgb color, const QString &title, const QString &text)
{
    // The row is created on the card and then placed through addToCard, which adds the divider.
    auto *r = new SettingRow(icon, QColor::fromRgb(color), card);
    r->title->setText(title);
    r->text->setText(text);
    addToCard(card, r);
    return r;
}

} // namespace

AutomationPrivacyScreen::AutomationPrivacyScreen(const ScreenServices &services, QWidget *parent)
    : Page(parent), m_services(services)
{
    setObjectName(QStringLiteral("automationPrivacyScreen"));
    setTitleCentered(true);
    auto *scroll = new ScrollView(this);
    scroll->setObjectName(QStringLiteral("automationScroll"));
    m_column = new QWidget;
    auto *col = new QVBoxLayout(m_column);
    col->setContentsMargins(16, 0, 16, 24);
    col->setSpacing(0);
    // The provider's address is captured by the handlers below, which use it to send each change.
    VpnProvider *vpn = &m_services.vpn;

    m_routing = new SectionHeader(QString(), m_column);
    col->addWidget(m_routing);
    Card *routing = sectionCard(m_column);
    // Its texts start empty and are filled by refresh, because they depend on the language.
    auto *bypass = row(routing, QStringLiteral("public"), 0xFF1DE9B6, QString(), QString());
    bypass->setObjectName(QStringLiteral("rowBypass"));
    m_bypassTitle = bypass->title;
    m_bypassText = bypass->text;
    auto *chevron = new IconView(QStringLiteral("chevron_right"), 22, bypass);
    chevron->setColor(QColor::fromRgb(Palette::secondaryText));
    bypass->setControl(chevron);
    // Pushes the domain list; nothing happens without an AppShell ancestor.
    bypass->setAction([this] {
        if (AppShell *shell = AppShell::of(this))
            shell->navigator()->push(new BypassDomainsScreen(m_services));
    });
    col->addWidget(routing);

    m_security = new SectionHeader(QString(), m_column);
    col->addWidget(m_security);
    Card *security = sectionCard(m_column);
    SettingRow *kill = row(security, QStringLiteral("gpp_maybe"), Palette::red, QStringLiteral("Kill Switch"),
                           QStringLiteral("Блокирует интернет при обрыве VPN, чтобы не допустить утечку данных."));
    m_killSwitch = addSwitch(kill);
    m_killSwitch->setObjectName(QStringLiteral("killSwitch"));
    // clicked fires only for user toggles, not for setChecked in refresh, so refreshing never
    // sends a value back to the provider.
    connect(m_killSwitch, &QAbstractButton::clicked, this, [this, vpn](bool on) {
        refresh();
        spawn(vpn, [vpn, on] { return vpn->setKillSwitch(on); }, QStringLiteral("AutomationPrivacyScreen: kill switch"));
    });
    SettingRow *dns = row(security, QStringLiteral("dns"), Palette::cyan, QStringLiteral("Кастомный DNS"),
                          QStringLiteral("Использовать безопасный сервер для запросов к сайтам."));
    m_dns = new DropDown(dns);
    m_dns->setObjectName(QStringLiteral("dnsChoice"));
    // The addresses are the configuration's, as is the provider's default.
    const ScreenServices::Resolvers &r = m_services.resolvers;
    m_dns->addItem(QStringLiteral("Cloudflare"), r.cloudflare);
    m_dns->addItem(QStringLiteral("Google"), r.google);
    m_dns->addItem(QStringLiteral("Quad9"), r.quad9);
    dns->setControl(m_dns);
    // The server is read before refresh, because refresh resets the current index to the
    // provider's value.
    connect(m_dns, &DropDown::activated, this, [this, vpn](int index) {
        const QString server = m_dns->itemData(index).toString();
        refresh();
        spawn(vpn, [vpn, server] { return vpn->setDnsServer(server); }, QStringLiteral("AutomationPrivacyScreen: DNS"));
    });
    col->addWidget(security);

    // This header and the one below are fixed texts that refresh never changes.
    col->addWidget(new SectionHeader(QStringLiteral("АВТОМАТИЗАЦИЯ"), m_column));
    Card *automation = sectionCard(m_column);
    SettingRow *autoConnect = row(automation, QStringLiteral("power_settings_new"), Palette::primary,
                                  QStringLiteral("Авто-подключение"),
                                  QStringLiteral("VPN будет включаться автоматически сразу после открытия приложения."));
    m_autoConnect = addSwitch(autoConnect);
    m_autoConnect->setObjectName(QStringLiteral("autoConnectSwitch"));
    connect(m_autoConnect, &QAbstractButton::clicked, this, [this, vpn](bool on) {
        refresh();
        spawn(vpn, [vpn, on] { return vpn->setAutoConnect(on); }, QStringLiteral("AutomationPrivacyScreen: auto-connect"));
    });
    SettingRow *wifi = row(automation, QStringLiteral("wifi_lock"), Palette::cyan, QStringLiteral("Защита Wi-Fi"),
                           QStringLiteral("Автоматическое включение VPN при подключении к любой Wi-Fi сети."));
    m_wifi = addSwitch(wifi);
    m_wifi->setObjectName(QStringLiteral("wifiSwitch"));
    connect(m_wifi, &QAbstractButton::clicked, this, [this, vpn](bool on) {
        refresh();
        spawn(vpn, [vpn, on] { return vpn->setWifiProtection(on); }, QStringLiteral("AutomationPrivacyScreen: Wi-Fi"));
    });
    col->addWidget(automation);

    col->addWidget(new SectionHeader(QStringLiteral("ОФОРМЛЕНИЕ"), m_column));
    Card *look = sectionCard(m_column);
    SettingRow *dark = row(look, QStringLiteral("dark_mode"), Palette::primary, QStringLiteral("Темная тема"),
                           QStringLiteral("Переключение между светлым и темным режимом оформления."));
    m_dark = addSwitch(dark);
    m_dark->setObjectName(QStringLiteral("darkThemeSwitch"));
    connect(m_dark, &QAbstractButton::clicked, this, [this, vpn](bool on) {
        refresh();
        spawn(vpn, [vpn, on] { return vpn->setTheme(on); }, QStringLiteral("AutomationPrivacyScreen: theme"));
    });
    col->addWidget(look);
    col->addStretch(1);

    scroll->setWidget(m_column);
    body()->addWidget(scroll);
    // Both signals rerun refresh, so the controls follow provider changes and the texts follow the
    // language.
    connect(&m_services.vpn, &VpnProvider::changed, this, &AutomationPrivacyScreen::refresh);
    connect(&m_services.lang, &LangService::changed, this, &AutomationPrivacyScreen::refresh);
    refresh();
}

Switch *AutomationPrivacyScreen::addSwitch(QWidget *row)
{
    auto *sw = new Switch(row);
    // The cast assumes the row is a SettingRow made by row().
    static_cast<SettingRow *>(row)->setControl(sw);
    return sw;
}

void AutomationPrivacyScreen::refresh()
{
    const LangService &l = m_services.lang;
    const VpnProvider &vpn = m_services.vpn;
    setTitle(pickText(l, QStringLiteral("Автоматизация и Приватность"), QStringLiteral("Automation & Privacy")));
    m_routing->setText(pickText(l, QStringLiteral("МАРШРУТИЗАЦИЯ"), QStringLiteral("ROUTING")));
    m_security->setText(pickText(l, QStringLiteral("БЕЗОПАСНОСТЬ"), QStringLiteral("SECURITY")));
    m_bypassTitle->setText(pickText(l, QStringLiteral("Исключения сайтов"), QStringLiteral("Website Bypass")));
    m_bypassText->setText(pickText(l, QStringLiteral("Укажите домены, которые должны работать напрямую."),
                                   QStringLiteral("Specify domains that should bypass VPN.")));
    // The controls show what the provider holds; a change shows once it has notified.
    m_killSwitch->setChecked(vpn.killSwitch());
    m_autoConnect->setChecked(vpn.autoConnect());
    m_wifi->setChecked(vpn.wifiProtection());
    m_dark->setChecked(vpn.isDarkMode());
    // findData gives −1 when the provider's server matches none of the three items.
    m_dns->setCurrentIndex(m_dns->findData(vpn.dnsServer()));
}

} // namespace kivo

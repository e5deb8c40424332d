/*
 * Builds the home screen as two pages in a stacked layout. The main page scrolls with
 * pull-to-refresh and holds the header, status text, flame button, bonus and premium offers, and
 * the server, protection and account cards; the other page asks the user to verify their email.
 * Service change signals lead to refresh(), which snapshots the services with read() and writes
 * the resulting State into the widgets with apply(). While the screen is hidden, refresh() only
 * marks it stale and showEvent() catches up later. Network work runs as coroutines started with
 * spawn(). Sheets and dialogs open through the OverlayHost found for this widget.
 */
#include "screens/home_screen.h"

#include "screens/admin_chat_list_screen.h"
#include "screens/settings_screen.h"
#include "widgets/app_shell.h"

#include "core/async.h"
#include "core/failures.h"
#include "core/log.h"
#include "screens/bonus_dialog.h"
#include "screens/fire_button.h"
#include "screens/notices.h"
#include "screens/payment_dialog.h"
#include "screens/promotion_sheet.h"
#include "screens/server_card.h"
#include "screens/server_picker_sheet.h"
#include "services/auth_service.h"
#include "services/bonus_service.h"
#include "services/lang_service.h"
#include "services/marzban_service.h"
#include "services/remote_config_service.h"
#include "services/vpn_provider.h"
#include "theme/app_theme.h"
#include "widgets/card.h"
#include "widgets/elided_label.h"
#include "widgets/material_icon.h"
#include "widgets/overlay.h"
#include "widgets/pill_button.h"
#include "widgets/pull_to_refresh.h"
#include "widgets/snack_bar.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPointer>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>

namespace kivo {

namespace {

// Sets the object name only when one is given, so unnamed labels keep Qt's default empty name.
QLabel *makeLabel(const QFont &font, QWidget *parent, const QString &name = {})
{
    auto *l = new QLabel(parent);
    l->setFont(font);
    if (!name.isEmpty())
        l->setObjectName(name);
    return l;
}

// A tappable offer: an accent-tinted rounded card (a gradient from the accent when
// `gradient`) with an icon, one or two lines and a trailing icon.
class OfferCard : public QAbstractButton {
public:
    // Title and icon colours depend on the style: white on the gradient card, the accent on the
    // tinted one. The subtitle starts hidden and is shown only by callers that fill it.
    OfferCard(QRgb accent, bool gradient, const QString &icon, const QString &trailing, QWidget *parent)
        : QAbstractButton(parent), m_accent(accent), m_gradient(gradient)
    {
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        const Theme theme = AppTheme::theme(true);
        auto *row = new QHBoxLayout(this);
        row->setContentsMargins(16, 14, 16, 14);
        row->setSpacing(14);
        auto *i = new IconView(icon, 28, this);
        i->setColor(gradient ? QColor(Qt::white) : QColor::fromRgb(accent));
        row->addWidget(i);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(2);
        title = makeLabel(theme.font(TextRole::titleMedium), this);
        QFont bold = title->font();
        bold.setWeight(QFont::Bold);
        title->setFont(bold);
        setTextColor(title, gradient ? QColor(Qt::white) : QColor::fromRgb(accent));
        texts->addWidget(title);
        subtitle = makeLabel(theme.font(TextRole::bodySmall), this);
        setTextColor(subtitle, QColor(255, 255, 255, 200));
        subtitle->hide();
        texts->addWidget(subtitle);
        row->addLayout(texts, 1);
        auto *t = new IconView(trailing, 22, this);
        t->setColor(gradient ? QColor(Qt::white) : QColor::fromRgb(accent));
        row->addWidget(t);
        // Every child ignores the mouse, so a press anywhere on the card reaches the button itself
        // and triggers clicked.
        for (QWidget *w : findChildren<QWidget *>())
            w->setAttribute(Qt::WA_TransparentForMouseEvents);
    }

    // Public so that the screen can keep pointers to these labels and retext() can rewrite them
    // when the language changes.
    QLabel *title;
    QLabel *subtitle;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The half-pixel inset puts the one-pixel border on pixel centres so antialiasing keeps it
        // sharp.
        const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        QPainterPath path;
        path.addRoundedRect(r, Theme::cardRadius, Theme::cardRadius);
        if (m_gradient) {
            QLinearGradient g(r.topLeft(), r.bottomRight());
            g.setColorAt(0, QColor::fromRgb(m_accent));
            g.setColorAt(1, QColor::fromRgb(0xFF5A4BD6));
            p.fillPath(path, g);
        } else {
            p.fillPath(path, withOpacity(m_accent, 0.12));
            p.setPen(QPen(withOpacity(m_accent, 0.45), 1));
            p.drawPath(path);
        }
        // A white wash over either style, stronger while pressed (alpha 36) than while only
        // focused (18).
        if (isDown() || hasFocus())
            p.fillPath(path, QColor(255, 255, 255, isDown() ? 36 : 18));
    }

private:
    QRgb m_accent;
    bool m_gradient;
};

// The app logo with rounded corners.
QLabel *logo(int side, QWidget *parent)
{
    // The source icon is drawn into a transparent side x side pixmap, clipped to corners of side /
    // 4; for example, radius 10 for the 40-pixel header logo.
    QPixmap source(QStringLiteral(":/assets/icon/app_icon.png"));
    QPixmap rounded(side, side);
    rounded.fill(Qt::transparent);
    {
        QPainter p(&rounded);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        QPainterPath clip;
        clip.addRoundedRect(QRectF(0, 0, side, side), side / 4.0, side / 4.0);
        p.setClipPath(clip);
        p.drawPixmap(QRect(0, 0, side, side), source);
    }
    auto *l = new QLabel(parent);
    l->setObjectName(QStringLiteral("appLogo"));
    l->setPixmap(rounded);
    l->setFixedSize(side, side);
    return l;
}

// One figure of the account's usage: its name over its value, on a tile of the card.
Card *usageChip(const Theme &theme, QWidget *parent, const QString &name, QLabel *&label, QLabel *&value)
{
    auto *c = new Card(parent);
    c->setObjectName(name);
    c->setRadius(12);
    c->setFillRole(QPalette::Window);
    c->setBorderVisible(false);
    auto *l = new QVBoxLayout(c);
    l->setContentsMargins(12, 10, 12, 10);
    l->setSpacing(4);
    label = makeLabel(theme.font(TextRole::labelSmall), c);
    setTextColor(label, QColor::fromRgb(Palette::secondaryText));
    l->addWidget(label);
    QFont vf = theme.font(TextRole::titleMedium);
    vf.setWeight(QFont::Bold);
    value = makeLabel(vf, c);
    l->addWidget(value);
    return c;
}

} // namespace

HomeScreen::HomeScreen(const ScreenServices &services, QWidget *parent) : Page(parent), m_services(services)
{
    setObjectName(QStringLiteral("homeScreen"));
    setTitle(QStringLiteral("Kivo VPN"));
    setAppBarVisible(false);
    // Both pages are built before any signal is connected, because every handler writes into their
    // widgets.
    m_pages = new QStackedLayout;
    m_main = buildMain();
    m_verification = buildVerification();
    m_pages->addWidget(m_main);
    m_pages->addWidget(m_verification);
    body()->addLayout(m_pages);

    connect(&m_services.vpn, &VpnProvider::changed, this, &HomeScreen::refresh);
    // A language switch needs both calls: retext() for the fixed texts and refresh() for the texts
    // chosen by state.
    connect(&m_services.lang, &LangService::changed, this, [this] {
        retext();
        refresh();
    });
    connect(&m_services.auth, &AuthService::changed, this, &HomeScreen::onAuthChanged);
    connect(&m_services.remoteConfig, &RemoteConfigService::changed, this, &HomeScreen::refresh);
    // A claim changes the answer; nothing else does, so the check is not repeated per
    // notification of the connection.
    connect(&m_services.bonus, &BonusService::changed, this, &HomeScreen::askBonus);
    // The current user is remembered up front, so onAuthChanged() asks for the bonus again only
    // when the user really changes.
    m_bonusUid = m_services.auth.uid();
    // retext() fills the language-only texts. apply(read()) then fills the state-driven ones
    // directly, skipping refresh()'s visibility check, so the first show is already complete.
    retext();
    apply(read());
}

QWidget *HomeScreen::buildMain()
{
    const Theme theme = AppTheme::theme(true);
    auto *page = new QWidget(this);
    auto *outer = new QVBoxLayout(page);
    outer->setContentsMargins(0, 0, 0, 0);
    m_scroll = new PullToRefresh(page);
    m_scroll->setObjectName(QStringLiteral("homeList"));
    outer->addWidget(m_scroll);
    auto *content = new QWidget(m_scroll);
    content->setObjectName(QStringLiteral("homeContent"));
    auto *col = new QVBoxLayout(content);
    col->setContentsMargins(20, 8, 20, 40);
    // Between blocks; a hidden offer leaves no gap.
    col->setSpacing(12);
    col->addLayout(buildHeader(theme, content));
    col->addSpacing(12);
    col->addLayout(buildStatus(theme, content));
    col->addWidget(buildPowerButton(content), 0, Qt::AlignHCenter);
    col->addWidget(buildBonusOffer(content));
    col->addWidget(buildPremiumOffer(content));
    col->addWidget(buildServerCard(content));
    col->addWidget(buildProtectionCard(theme, content));
    col->addWidget(buildAccountCard(theme, content));
    col->addStretch(1);

    m_scroll->setWidget(content);
    // A pull asks for the bonus again and reloads the config. The language is captured at the
    // moment of the pull, so the failure notice uses it even if the setting changes meanwhile.
    connect(m_scroll, &PullToRefresh::refreshRequested, this, [this] {
        askBonus();
        const bool russian = isRussian(m_services.lang);
        spawn(this, [this, russian] { return pullRefresh(russian); }, QStringLiteral("HomeScreen: refresh failed"));
    });
    return page;
}

QLayout *HomeScreen::buildHeader(const Theme &theme, QWidget *content)
{
    auto *header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 0);
    header->setSpacing(12);
    header->addWidget(logo(40, content));
    QLabel *title = makeLabel(theme.appBarTitle, content, QStringLiteral("homeTitle"));
    title->setText(QStringLiteral("Kivo VPN"));
    QFont tf = title->font();
    tf.setWeight(QFont::Bold);
    title->setFont(tf);
    header->addWidget(title);
    header->addStretch(1);
    auto *admin = new IconButton(QStringLiteral("mark_chat_unread"), content);
    admin->setObjectName(QStringLiteral("adminChatButton"));
    admin->setToolTip(QStringLiteral("Admin Chat"));
    setTextColor(admin, QColor::fromRgb(Palette::red));
    connect(admin, &IconButton::clicked, this, [this] { openPage(new AdminChatListScreen(m_services)); });
    header->addWidget(admin);
    // Kept so that apply() can show the button only to users it counts as admins.
    m_adminButton = admin;
    auto *settings = new IconButton(QStringLiteral("settings"), content);
    settings->setObjectName(QStringLiteral("settingsButton"));
    connect(settings, &IconButton::clicked, this, [this] { openPage(new SettingsScreen(m_services)); });
    header->addWidget(settings);
    return header;
}

QLayout *HomeScreen::buildStatus(const Theme &theme, QWidget *content)
{
    QFont headingFont = theme.font(TextRole::headlineMedium);
    headingFont.setWeight(QFont::Black);
    headingFont.setLetterSpacing(QFont::AbsoluteSpacing, 1.5);
    m_heading = makeLabel(headingFont, content, QStringLiteral("statusHeading"));
    m_heading->setAlignment(Qt::AlignCenter);
    // The traffic-limit heading is long: it takes a second line rather than being cut.
    m_heading->setWordWrap(true);
    auto *status = new QVBoxLayout;
    status->setSpacing(4);
    status->addWidget(m_heading);
    QFont lineFont = theme.font(TextRole::labelMedium);
    lineFont.setLetterSpacing(QFont::AbsoluteSpacing, 1.0);
    m_line = makeLabel(lineFont, content, QStringLiteral("statusLine"));
    m_line->setAlignment(Qt::AlignCenter);
    setTextColor(m_line, QColor::fromRgb(Palette::secondaryText));
    status->addWidget(m_line);
    return status;
}

QWidget *HomeScreen::buildPowerButton(QWidget *content)
{
    // The button starts in the provider's current status; from then on apply() keeps it in step
    // through setStatus().
    m_fire = new FireButton(m_services.vpn.status(), content);
    VpnProvider *vpn = &m_services.vpn;
    AuthService *auth = &m_services.auth;
    // The click neither changes the button nor waits. Premium access is read at click time, the
    // toggle runs under the provider, and the new status reaches the button through
    // VpnProvider::changed, refresh() and apply().
    connect(m_fire, &FireButton::clicked, this, [vpn, auth] {
        const bool premium = auth->hasPremiumAccess();
        spawn(vpn, [vpn, premium] { return vpn->toggle(premium); }, QStringLiteral("VpnProvider: toggle failed"));
    });
    return m_fire;
}

QWidget *HomeScreen::buildBonusOffer(QWidget *content)
{
    auto *bonus = new OfferCard(Palette::cyan, false, QStringLiteral("card_giftcard"), QStringLiteral("chevron_right"),
                                content);
    bonus->setObjectName(QStringLiteral("bonusCard"));
    // Whether the card is visible is decided by the bonus check and by apply(), not here.
    connect(bonus, &QAbstractButton::clicked, this, &HomeScreen::showBonusDialog);
    m_bonusCard = bonus;
    m_bonusText = bonus->title;
    return bonus;
}

QWidget *HomeScreen::buildPremiumOffer(QWidget *content)
{
    auto *premium = new OfferCard(Palette::primary, true, QStringLiteral("workspace_premium"),
                                  QStringLiteral("arrow_forward"), content);
    premium->setObjectName(QStringLiteral("premiumCard"));
    connect(premium, &QAbstractButton::clicked, this, &HomeScreen::showPaymentDialog);
    // Only the premium card shows its subtitle; apply() hides the whole card once the user has
    // premium access.
    premium->subtitle->show();
    m_premiumCard = premium;
    m_premiumTitle = premium->title;
    m_premiumSubtitle = premium->subtitle;
    return premium;
}

QWidget *HomeScreen::buildServerCard(QWidget *content)
{
    m_serverCard = new ServerCard(content);
    connect(m_serverCard, &ServerCard::clicked, this, &HomeScreen::showServerPicker);
    return m_serverCard;
}

QWidget *HomeScreen::buildProtectionCard(const Theme &theme, QWidget *content)
{
    m_statusCard = new Card(content);
    m_statusCard->setObjectName(QStringLiteral("protectionCard"));
    auto *srow = new QHBoxLayout(m_statusCard);
    srow->setContentsMargins(16, 14, 16, 14);
    srow->setSpacing(14);
    // The icon name stays empty until apply() picks check_circle or shield by connection state.
    m_statusIcon = new IconView(QString(), 28, m_statusCard);
    m_statusIcon->setObjectName(QStringLiteral("protectionIcon"));
    srow->addWidget(m_statusIcon);
    auto *stexts = new QVBoxLayout;
    stexts->setSpacing(2);
    QFont st = theme.font(TextRole::titleMedium);
    st.setWeight(QFont::Bold);
    m_statusTitle = makeLabel(st, m_statusCard, QStringLiteral("protectionTitle"));
    stexts->addWidget(m_statusTitle);
    m_statusSubtitle = new ElidedLabel(QString(), m_statusCard);
    m_statusSubtitle->setObjectName(QStringLiteral("protectionSubtitle"));
    m_statusSubtitle->setFont(theme.font(TextRole::bodySmall));
    m_statusSubtitle->setColor(QColor::fromRgb(Palette::secondaryText));
    stexts->addWidget(m_statusSubtitle);
    srow->addLayout(stexts, 1);
    return m_statusCard;
}

QWidget *HomeScreen::buildAccountCard(const Theme &theme, QWidget *content)
{
    m_accountCard = new Card(content);
    m_accountCard->setObjectName(QStringLiteral("accountCard"));
    auto *acol = new QVBoxLayout(m_accountCard);
    acol->setContentsMargins(16, 14, 16, 16);
    acol->setSpacing(12);
    auto *ahead = new QHBoxLayout;
    ahead->setSpacing(8);
    auto *person = new IconView(QStringLiteral("person"), 20, m_accountCard);
    person->setColor(QColor::fromRgb(Palette::primary));
    ahead->addWidget(person);
    QFont at = theme.font(TextRole::labelLarge);
    at.setWeight(QFont::Bold);
    at.setLetterSpacing(QFont::AbsoluteSpacing, 1.0);
    m_accountTitle = makeLabel(at, m_accountCard, QStringLiteral("accountTitle"));
    ahead->addWidget(m_accountTitle);
    ahead->addStretch(1);
    QFont bf = theme.font(TextRole::labelSmall);
    bf.setWeight(QFont::Bold);
    m_accountBadge = makeLabel(bf, m_accountCard, QStringLiteral("accountBadge"));
    m_accountBadge->setContentsMargins(8, 3, 8, 3);
    // With auto fill on, the badge paints its palette's Window colour, a 15% green tint, behind
    // its text.
    m_accountBadge->setAutoFillBackground(true);
    QPalette bp = m_accountBadge->palette();
    bp.setColor(QPalette::Window, withOpacity(Palette::green, 0.15));
    bp.setColor(QPalette::WindowText, QColor::fromRgb(Palette::green));
    m_accountBadge->setPalette(bp);
    ahead->addWidget(m_accountBadge);
    acol->addLayout(ahead);
    auto *chips = new QHBoxLayout;
    chips->setSpacing(12);
    chips->addWidget(usageChip(theme, m_accountCard, QStringLiteral("usageChip"), m_usageLabel, m_usageValue), 1);
    chips->addWidget(usageChip(theme, m_accountCard, QStringLiteral("limitChip"), m_limitLabel, m_limitValue), 1);
    // Runs after usageChip() has filled the output pointers; setting the names any earlier would
    // dereference unset members.
    m_usageValue->setObjectName(QStringLiteral("usageValue"));
    m_limitValue->setObjectName(QStringLiteral("limitValue"));
    acol->addLayout(chips);
    return m_accountCard;
}

QWidget *HomeScreen::buildVerification()
{
    const Theme theme = AppTheme::theme(true);
    auto *page = new QWidget(this);
    page->setObjectName(QStringLiteral("verifyEmailPage"));
    auto *col = new QVBoxLayout(page);
    col->setContentsMargins(32, 32, 32, 32);
    col->setSpacing(20);
    col->addStretch(1);
    auto *icon = new IconView(QStringLiteral("mark_email_unread"), 96, page);
    icon->setColor(QColor::fromRgb(Palette::primary));
    col->addWidget(icon, 0, Qt::AlignHCenter);
    m_verifyTitle = makeLabel(theme.font(TextRole::headlineSmall), page, QStringLiteral("verifyTitle"));
    m_verifyTitle->setAlignment(Qt::AlignCenter);
    col->addWidget(m_verifyTitle);
    m_verifyButton = new PillButton(QString(), PillButton::Variant::filled, page);
    m_verifyButton->setObjectName(QStringLiteral("verifyButton"));
    m_verifyButton->setMinimumWidth(200);
    col->addWidget(m_verifyButton, 0, Qt::AlignHCenter);
    col->addStretch(2);
    AuthService *auth = &m_services.auth;
    // The button only reloads the user. Leaving this page is up to apply(), once read() no longer
    // reports an unverified email.
    connect(m_verifyButton, &PillButton::clicked, this, [auth] {
        spawn(auth, [auth] { return auth->reloadUser(); }, QStringLiteral("AuthService: reload failed"));
    });
    return page;
}

// Sets only texts that depend on the language alone; texts chosen by state are set in apply().
// pickText picks between a Russian and an English literal, while l.t looks up a key.
void HomeScreen::retext()
{
    const LangService &l = m_services.lang;
    m_bonusText->setText(pickText(l, QStringLiteral("Забрать ежедневный бонус!"), QStringLiteral("Claim Daily Bonus!")));
    m_premiumTitle->setText(pickText(l, QStringLiteral("Получить безлимит"), QStringLiteral("Get Premium")));
    m_premiumSubtitle->setText(pickText(l, QStringLiteral("Безлимит и все серверы"), QStringLiteral("Unlimited + all servers")));
    m_accountTitle->setText(l.t(QStringLiteral("account")));
    m_usageLabel->setText(l.t(QStringLiteral("usage")));
    m_limitLabel->setText(l.t(QStringLiteral("limit")));
    m_verifyTitle->setText(pickText(l, QStringLiteral("Подтвердите почту"), QStringLiteral("Verify Email")));
    m_verifyButton->setText(pickText(l, QStringLiteral("Я ПОДТВЕРДИЛ"), QStringLiteral("VERIFIED")));
}

HomeScreen::State HomeScreen::read() const
{
    const AuthService &auth = m_services.auth;
    const VpnProvider &vpn = m_services.vpn;
    State s;
    s.status = vpn.status();
    s.errorMessage = vpn.errorMessage();
    s.locationName = vpn.locationName();
    s.panelUser = vpn.panelUser();
    s.hasPremium = auth.hasPremiumAccess();
    // The verification page is required only for a signed-in, non-guest user whose email is
    // unverified. With no user at all, the main page shows.
    s.verifyEmail = auth.currentUser() && !auth.currentUser()->emailVerified && !auth.isGuest();
    const std::optional<QString> uid = auth.uid();
    try {
        // Admin status needs a non-empty uid that appears in the remote config's list.
        s.admin = uid && !uid->isEmpty() && m_services.remoteConfig.adminUids().contains(*uid);
    } catch (const std::exception &) {
        s.admin = false; // a malformed list names nobody
    }
    s.freeLimitGb = m_services.remoteConfig.freeLimitGb();
    return s;
}

void HomeScreen::refresh()
{
    // The connection notifies every second, also while the window sits in the tray:
    // a hidden page catches up when it is shown again.
    if (!isVisible()) {
        m_stale = true;
        return;
    }
    m_stale = false;
    apply(read());
}

void HomeScreen::apply(const State &state)
{
    m_state = state;
    const LangService &l = m_services.lang;
    // An unverified email replaces the whole main page, offers and cards included.
    m_pages->setCurrentWidget(state.verifyEmail ? m_verification : m_main);
    const bool connected = state.status == VpnStatus::connected;

    m_adminButton->setVisible(state.admin);
    // The limit heading appears only for the error status whose message is exactly limit_reached;
    // any other error shows the status's own name.
    const bool limit = state.status == VpnStatus::error && state.errorMessage == QStringLiteral("limit_reached");
    m_heading->setText(l.t(limit ? QStringLiteral("limit_reached") : vpnStatusName(state.status)));
    setTextColor(m_heading, QColor::fromRgb(connected ? Palette::green : Palette::red));
    m_line->setText(l.t(connected ? QStringLiteral("protected") : QStringLiteral("exposed")));
    m_fire->setStatus(state.status);

    // m_bonus stays empty until the first check answers, so the card starts hidden instead of
    // offering a bonus that may already be claimed.
    m_bonusCard->setVisible(m_bonus.value_or(false));
    m_premiumCard->setVisible(!state.hasPremium);
    m_serverCard->setName(state.locationName);
    m_serverCard->setConnected(connected);

    const QRgb accent = connected ? Palette::green : Palette::red;
    m_statusCard->setFill(withOpacity(accent, 0.10));
    m_statusCard->setBorder(withOpacity(accent, 0.35));
    m_statusIcon->setName(connected ? QStringLiteral("check_circle") : QStringLiteral("shield"));
    m_statusIcon->setColor(QColor::fromRgb(accent));
    m_statusTitle->setText(connected ? pickText(l, QStringLiteral("Подключено"), QStringLiteral("Connected"))
                                     : pickText(l, QStringLiteral("Уязвимо"), QStringLiteral("Exposed")));
    setTextColor(m_statusTitle, QColor::fromRgb(accent));
    // When connected, the subtitle names the location; otherwise it says protection is off.
    m_statusSubtitle->setText(connected ? state.locationName
                                        : pickText(l, QStringLiteral("Защита отключена"), QStringLiteral("Protection off")));

    m_accountCard->setVisible(state.panelUser.has_value());
    if (state.panelUser) {
        // Green whatever the account's status says.
        m_accountBadge->setText(state.panelUser->status.toUpper());
        m_usageValue->setText(state.panelUser->usedFormatted());
        // Premium shows ∞; otherwise the free limit is shown in GB, so a freeLimitGb of 10 gives
        // "10 GB".
        m_limitValue->setText(state.hasPremium ? QStringLiteral("∞") : QString::number(state.freeLimitGb) + QStringLiteral(" GB"));
    }
}

void HomeScreen::onAuthChanged()
{
    // A sign-in (another user) asks the bonus again; other account changes do not.
    const std::optional<QString> uid = m_services.auth.uid();
    if (uid != m_bonusUid) {
        m_bonusUid = uid;
        askBonus();
    }
    refresh();
}

void HomeScreen::showEvent(QShowEvent *event)
{
    Page::showEvent(event);
    // Only a stale screen rereads the services; otherwise the widgets already match the last
    // notification.
    if (m_stale)
        refresh();
    // The power button is a tap away: the panels' connections are opened now.
    m_services.marzban.warmUpPanels();
    // Each show asks again, so a bonus that became claimable while the window was hidden appears.
    askBonus();
    // The flag is set when the timer starts, so later shows never start a second one; the
    // promotion timer runs once in the screen's life.
    if (!m_promoTimerStarted) {
        m_promoTimerStarted = true;
        QTimer::singleShot(kPromotionDelayMs, this, &HomeScreen::onPromotionTimer);
    }
}

void HomeScreen::askBonus()
{
    // Each request takes the next number, which checkBonus() compares with the latest on return.
    // m_bonusChecks counts every check started.
    const int ask = ++m_bonusAsk;
    ++m_bonusChecks;
    spawn(this, [this, ask] { return checkBonus(ask); }, QStringLiteral("HomeScreen: bonus check"));
}

QCoro::Task<> HomeScreen::checkBonus(int ask)
{
    const bool can = co_await owned(this, m_services.bonus.canClaim());
    // Only the latest answer counts; an earlier one stays shown until it comes.
    if (ask != m_bonusAsk)
        co_return;
    // The answer is also kept in m_bonus, so the next apply() keeps the card's visibility instead
    // of resetting it.
    m_bonus = can;
    m_bonusCard->setVisible(can);
}

QCoro::Task<> HomeScreen::pullRefresh(bool russian)
{
    bool failed = false;
    try {
        co_await owned(this, m_services.vpn.refreshConfig());
    } catch (const std::exception &e) {
        // The spinner ends whatever happened, or every later pull would be refused.
        failed = true;
        Log::line(QStringLiteral("HomeScreen: refresh failed: ") + errorText(e));
    }
    m_scroll->setRefreshing(false);
    // The notice uses the language captured at the pull, and it is shown as an error.
    if (failed)
        showNotice(russian ? QStringLiteral("Не удалось обновить данные") : QStringLiteral("Unable to refresh"), true);
}

void HomeScreen::onPromotionTimer()
{
    if (m_promoShown)
        return;
    const AuthService &auth = m_services.auth;
    // The promotion is skipped for a signed-in, non-guest user with an unverified email. The
    // single-shot timer does not rearm, so such a user does not see it again from this screen.
    if (!auth.currentUser() || auth.currentUser()->emailVerified || auth.isGuest()) {
        showPromotion();
        m_promoShown = true;
    }
}

void HomeScreen::showNotice(const QString &text, bool isError)
{
    // Routes the notice through the snack bar queue found for this widget, in the home style.
    kivo::showNotice(SnackBarQueue::of(this), text, isError, NoticeStyle::home);
}

void HomeScreen::showServerPicker()
{
    MarzbanService &marzban = m_services.marzban;
    OverlayHost *host = OverlayHost::of(this);
    // Nothing opens without servers or without an overlay host, and no loads are fetched either.
    if (marzban.servers().isEmpty() || !host)
        return;
    MarzbanService *mz = &marzban;
    // Server loads are fetched in the background while the sheet opens at once.
    spawn(mz, [mz] { return mz->fetchServerLoads(); }, QStringLiteral("MarzbanService: fetchServerLoads failed"));
    auto *sheet = new ServerPickerSheet(marzban, m_services.vpn, m_services.lang, m_services.auth.hasPremiumAccess());
    Overlay *overlay = host->showSheet(sheet, true);
    const QPointer<Overlay> guard(overlay);
    // The guard becomes null if the overlay is destroyed first, so closing an overlay that is
    // already gone is skipped.
    connect(sheet, &ServerPickerSheet::rowChosen, this, [this, guard](int row, bool locked) {
        if (guard)
            guard->close();
        // A locked row leads to the payment dialog instead of a server change.
        if (locked) {
            showPaymentDialog();
            return;
        }
        // The row is resolved against the panel user at the moment of the choice. A negative link
        // means there is nothing to switch to, so nothing happens.
        const int link = ServerPickerSheet::linkForRow(m_services.vpn.panelUser(), row);
        if (link < 0)
            return;
        VpnProvider *vpn = &m_services.vpn;
        spawn(vpn, [vpn, link] { return vpn->changeServer(link); }, QStringLiteral("VpnProvider: changeServer failed"));
    });
}

Overlay *HomeScreen::showPaymentDialog()
{
    return PaymentDialog::open(this, m_services, PaymentDialog::Variant::home);
}

void HomeScreen::showBonusDialog()
{
    const bool russian = isRussian(m_services.lang);
    spawn(this, [this, russian] { return claimBonus(russian); }, QStringLiteral("HomeScreen: bonus claim"));
}

QCoro::Task<> HomeScreen::claimBonus(bool russian)
{
    try {
        const std::optional<int> granted = co_await owned(this, m_services.bonus.claimDailyBonus());
        // An empty answer grants nothing, and neither a dialog nor a notice follows.
        if (!granted)
            co_return;
        OverlayHost *host = OverlayHost::of(this);
        // Without a host the grant has already happened; only the dialog is left out.
        if (!host)
            co_return;
        auto *dialog = new BonusDialog(*granted, russian);
        Overlay *overlay = host->showDialog(dialog, true);
        // The dialog's done signal closes the overlay that holds it.
        connect(dialog, &BonusDialog::done, overlay, &Overlay::close);
    } catch (const std::exception &e) {
        const auto *app = dynamic_cast<const AppException *>(&e);
        // Only an AppException carrying exactly this message gets the already-claimed notice; any
        // other failure gets the generic one. Both are shown as errors.
        if (app && app->message() == QStringLiteral("Already claimed today"))
            showNotice(russian ? QStringLiteral("Вы уже забирали бонус сегодня") : QStringLiteral("Already claimed today"),
                       true);
        else
            showNotice(russian ? QStringLiteral("Не удалось получить бонус") : QStringLiteral("Unable to claim the bonus"),
                       true);
    }
}

void HomeScreen::showPromotion()
{
    OverlayHost *host = OverlayHost::of(this);
    if (!host)
        return;
    auto *sheet = new PromotionSheet;
    Overlay *overlay = host->showSheet(sheet, true);
    // Clearing the panel's fill leaves the sheet's own painting as the only background.
    overlay->panel()->setFill(Qt::transparent);
    const QPointer<Overlay> guard(overlay);
    RemoteConfigService *config = &m_services.remoteConfig;
    // The addresses as they are at the moment of the tap; a bad one is not reported.
    auto openAndClose = [guard](const QString &address) {
        // Failures from launchUrl are swallowed, and the overlay closes either way, guarded in
        // case it is already gone.
        try {
            launchUrl(address);
        } catch (const std::exception &) {
        }
        if (guard)
            guard->close();
    };
    connect(sheet, &PromotionSheet::telegramChosen, this, [config, openAndClose] { openAndClose(config->tgChannelUrl()); });
    connect(sheet, &PromotionSheet::websiteChosen, this, [config, openAndClose] { openAndClose(config->websiteUrl()); });
    connect(sheet, &PromotionSheet::laterChosen, this, [guard] {
        if (guard)
            guard->close();
    });
}

void HomeScreen::openPage(Page *page)
{
    // Without a shell nothing takes the page, so it is deleted at once.
    if (AppShell *shell = AppShell::of(this))
        shell->navigator()->push(page);
    else
        delete page;
}

} // namespace kivo

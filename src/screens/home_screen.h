#pragma once

#include "models/models.h"
#include "screens/screen_services.h"
#include "widgets/navigator.h"

#include <QCoro/QCoroTask>

#include <optional>

class QLabel;
class QLayout;
class QStackedLayout;

namespace kivo {

class Card;
class ElidedLabel;
class FireButton;
class IconView;
class Overlay;
class PillButton;
class PullToRefresh;
class ServerCard;
struct Theme;

// The main page: the connection's state in words and colour, the power button, the
// daily bonus and premium offers, the server in use, the protection card and the panel
// account; an unverified e-mail address sees only the verification page instead.
class HomeScreen : public Page {
    Q_OBJECT
public:
    explicit HomeScreen(const ScreenServices &services, QWidget *parent = nullptr);

    // What the page shows, as read from the services.
    struct State {
        VpnStatus status = VpnStatus::disconnected;
        std::optional<QString> errorMessage;
        QString locationName = QStringLiteral("Auto Server");
        std::optional<MarzbanUser> panelUser;
        bool hasPremium = false;
        bool verifyEmail = false; // a signed-in user whose address is not verified
        bool admin = false;
        qint64 freeLimitGb = 10;
    };
    State read() const;
    // Shows `state` (the services' reading, or a picture's).
    void apply(const State &state);
    // Shows what the services hold now; while hidden, once it is shown again.
    void refresh();

    // The latest answer of the bonus check; unset while the first is pending.
    std::optional<bool> bonusAvailable() const { return m_bonus; }
    // Bonus checks asked so far.
    int bonusChecks() const { return m_bonusChecks; }
    bool promoShown() const { return m_promoShown; }

    // The home's notice: any notice showing goes, then this one for 3 s.
    void showNotice(const QString &text, bool isError = false);
    void showServerPicker();
    Overlay *showPaymentDialog();
    void showBonusDialog();
    void showPromotion();

    static constexpr int kPromotionDelayMs = 2000;

protected:
    void showEvent(QShowEvent *event) override;

private:
    // Pushes a page of the header's buttons (settings, administrators' chats).
    void openPage(Page *page);
    QCoro::Task<> checkBonus(int ask);
    QCoro::Task<> claimBonus(bool russian);
    QCoro::Task<> pullRefresh(bool russian);
    void askBonus();
    void onPromotionTimer();
    void onAuthChanged();
    void retext();
    // The main page, and the parts it is made of from top to bottom.
    QWidget *buildMain();
    QLayout *buildHeader(const Theme &theme, QWidget *content);
    QLayout *buildStatus(const Theme &theme, QWidget *content);
    QWidget *buildPowerButton(QWidget *content);
    QWidget *buildBonusOffer(QWidget *content);
    QWidget *buildPremiumOffer(QWidget *content);
    QWidget *buildServerCard(QWidget *content);
    QWidget *buildProtectionCard(const Theme &theme, QWidget *content);
    QWidget *buildAccountCard(const Theme &theme, QWidget *content);
    QWidget *buildVerification();

    ScreenServices m_services;
    State m_state;
    std::optional<bool> m_bonus;
    int m_bonusAsk = 0;
    int m_bonusChecks = 0;
    std::optional<QString> m_bonusUid;
    bool m_stale = false; // a notification came while hidden
    bool m_promoShown = false;
    bool m_promoTimerStarted = false;

    QStackedLayout *m_pages;
    QWidget *m_main;
    QWidget *m_verification;
    PullToRefresh *m_scroll;
    QWidget *m_adminButton;
    QLabel *m_heading;
    QLabel *m_line;
    FireButton *m_fire;
    QWidget *m_bonusCard;
    QLabel *m_bonusText;
    QWidget *m_premiumCard;
    QLabel *m_premiumTitle;
    QLabel *m_premiumSubtitle;
    ServerCard *m_serverCard;
    Card *m_statusCard;
    IconView *m_statusIcon;
    QLabel *m_statusTitle;
    ElidedLabel *m_statusSubtitle;
    Card *m_accountCard;
    QLabel *m_accountTitle;
    QLabel *m_accountBadge;
    QLabel *m_usageLabel;
    QLabel *m_usageValue;
    QLabel *m_limitLabel;
    QLabel *m_limitValue;
    QLabel *m_verifyTitle;
    PillButton *m_verifyButton;
};

} // namespace kivo

#include "screens/home_screen.h"

#include "core/async.h"
#include "services/auth_service.h"
#include "services/lang_service.h"
#include "services/vpn_provider.h"
#include "theme/app_theme.h"
#include "widgets/pill_button.h"

#include <QLabel>
#include <QPixmap>
#include <QVBoxLayout>

namespace kivo {

HomeScreen::HomeScreen(const ScreenServices &services, QWidget *parent) : Page(parent), m_services(services)
{
    setObjectName(QStringLiteral("homeScreen"));
    setTitle(QStringLiteral("Kivo VPN"));
    const Theme theme = AppTheme::theme(true);
    auto *col = new QVBoxLayout;
    col->setContentsMargins(32, 32, 32, 32);
    col->setSpacing(16);
    col->addStretch(1);
    auto *logo = new QLabel(this);
    logo->setPixmap(QPixmap(QStringLiteral(":/assets/icon/app_icon.png"))
                        .scaled(120, 120, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    col->addWidget(logo, 0, Qt::AlignHCenter);
    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("statusText"));
    m_status->setFont(theme.font(TextRole::headlineSmall));
    col->addWidget(m_status, 0, Qt::AlignHCenter);
    m_location = new QLabel(this);
    m_location->setObjectName(QStringLiteral("locationText"));
    QPalette grey = m_location->palette();
    grey.setColor(QPalette::WindowText, QColor::fromRgb(Palette::secondaryText));
    m_location->setPalette(grey);
    col->addWidget(m_location, 0, Qt::AlignHCenter);
    m_toggle = new PillButton(QString(), PillButton::Variant::filled, this);
    m_toggle->setObjectName(QStringLiteral("toggleButton"));
    m_toggle->setMinimumWidth(200);
    col->addWidget(m_toggle, 0, Qt::AlignHCenter);
    col->addStretch(2);
    body()->addLayout(col);

    VpnProvider *vpn = &m_services.vpn;
    AuthService *auth = &m_services.auth;
    connect(m_toggle, &PillButton::clicked, this, [vpn, auth] {
        const bool premium = auth->hasPremiumAccess();
        spawn(vpn, [vpn, premium] { return vpn->toggle(premium); }, QStringLiteral("VpnProvider: toggle failed"));
    });
    connect(vpn, &VpnProvider::changed, this, &HomeScreen::refresh);
    connect(&m_services.lang, &LangService::changed, this, &HomeScreen::refresh);
    refresh();
}

void HomeScreen::refresh()
{
    const VpnProvider &vpn = m_services.vpn;
    const LangService &l = m_services.lang;
    const VpnStatus status = vpn.status();
    m_status->setText(l.t(vpnStatusName(status)));
    if (status == VpnStatus::connected || status == VpnStatus::error) {
        QPalette p;
        p.setColor(QPalette::WindowText, QColor::fromRgb(status == VpnStatus::connected ? Palette::green : Palette::red));
        m_status->setPalette(p);
    } else {
        m_status->setPalette(QPalette()); // the theme's text colour
    }
    m_location->setText(vpn.locationName());
    const bool connected = status == VpnStatus::connected;
    m_toggle->setText(connected ? pickText(l, QStringLiteral("Отключить"), QStringLiteral("Disconnect"))
                                : pickText(l, QStringLiteral("Подключить"), QStringLiteral("Connect")));
    m_toggle->setEnabled(status != VpnStatus::connecting && status != VpnStatus::disconnecting);
}

} // namespace kivo

#include "screens/auth_screen.h"

#include "core/async.h"
#include "services/auth_service.h"
#include "services/lang_service.h"
#include "theme/app_theme.h"
#include "widgets/pill_button.h"

#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QVBoxLayout>

namespace kivo {

AuthScreen::AuthScreen(const ScreenServices &services, QWidget *parent) : Page(parent), m_services(services)
{
    setObjectName(QStringLiteral("authScreen"));
    setAppBarVisible(false);
    const Theme theme = AppTheme::theme(true);
    auto *col = new QVBoxLayout;
    col->setContentsMargins(32, 48, 32, 32);
    col->setSpacing(12);
    auto *logo = new QLabel(this);
    logo->setPixmap(QPixmap(QStringLiteral(":/assets/icon/app_icon.png"))
                        .scaled(96, 96, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    col->addWidget(logo, 0, Qt::AlignHCenter);
    m_heading = new QLabel(QStringLiteral("Kivo VPN"), this);
    m_heading->setFont(theme.font(TextRole::headlineSmall));
    col->addWidget(m_heading, 0, Qt::AlignHCenter);
    col->addSpacing(16);
    m_email = new QLineEdit(this);
    m_email->setObjectName(QStringLiteral("emailField"));
    m_email->setMinimumHeight(44);
    m_email->setTextMargins(10, 0, 10, 0);
    col->addWidget(m_email);
    m_password = new QLineEdit(this);
    m_password->setObjectName(QStringLiteral("passwordField"));
    m_password->setEchoMode(QLineEdit::Password);
    m_password->setMinimumHeight(44);
    m_password->setTextMargins(10, 0, 10, 0);
    col->addWidget(m_password);
    m_error = new QLabel(this);
    m_error->setObjectName(QStringLiteral("errorText"));
    m_error->setWordWrap(true);
    QPalette red = m_error->palette();
    red.setColor(QPalette::WindowText, QColor::fromRgb(Palette::red));
    m_error->setPalette(red);
    m_error->hide();
    col->addWidget(m_error);
    m_signIn = new PillButton(QString(), PillButton::Variant::filled, this);
    m_signIn->setObjectName(QStringLiteral("signInButton"));
    col->addWidget(m_signIn);
    m_guest = new PillButton(QString(), PillButton::Variant::text, this);
    m_guest->setObjectName(QStringLiteral("guestButton"));
    col->addWidget(m_guest);
    col->addStretch(1);
    body()->addLayout(col);

    connect(m_signIn, &PillButton::clicked, this, [this] {
        spawn(this, [this, e = m_email->text().trimmed(), p = m_password->text()] { return signIn(e, p); },
              QStringLiteral("AuthScreen: sign-in failed"));
    });
    connect(m_password, &QLineEdit::returnPressed, m_signIn, &PillButton::click);
    connect(m_guest, &PillButton::clicked, this, [this] { m_services.auth.skip(); });
    connect(&m_services.lang, &LangService::changed, this, &AuthScreen::retranslate);
    retranslate();
}

void AuthScreen::retranslate()
{
    const LangService &l = m_services.lang;
    m_email->setPlaceholderText(QStringLiteral("Email"));
    m_password->setPlaceholderText(pickText(l, QStringLiteral("Пароль"), QStringLiteral("Password")));
    m_signIn->setText(pickText(l, QStringLiteral("Войти"), QStringLiteral("Sign in")));
    m_guest->setText(pickText(l, QStringLiteral("Продолжить как гость"), QStringLiteral("Continue as guest")));
}

QCoro::Task<> AuthScreen::signIn(QString email, QString password)
{
    m_error->hide();
    m_signIn->setBusy(true);
    try {
        co_await m_services.auth.signInWithEmail(email, password);
    } catch (const std::exception &e) {
        m_error->setText(AuthService::translateError(e, isRussian(m_services.lang)));
        m_error->show();
    }
    m_signIn->setBusy(false);
}

} // namespace kivo

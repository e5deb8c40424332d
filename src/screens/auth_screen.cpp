/*
 * Builds the sign-in and registration page as one scrolling column: language tabs, logo, title and
 * subtitle, e-mail and password fields, a terms checkbox with a link, a main button stacked over a
 * spinner, and text buttons for switching mode and skipping. refresh() rewrites every text and
 * enabled state from m_isLogin, m_agreed and the language service, and runs again on each language
 * or account change. Submitting goes handleEmailAuth, then setLoading(true), then the emailAuth
 * coroutine, which reports any failure through showError and always clears loading. An entrance
 * lasting kEntranceMs drives a per-widget opacity effect and MotionBox offsets frame by frame from
 * m_parts, and endEntrance removes them all.
 */
#include "screens/auth_screen.h"

#include "core/async.h"
#include "screens/tos_screen.h"
#include "services/auth_service.h"
#include "services/lang_service.h"
#include "theme/app_theme.h"
#include "widgets/app_shell.h"
#include "widgets/material_icon.h"
#include "widgets/pill_button.h"
#include "widgets/scroll_view.h"
#include "widgets/snack_bar.h"
#include "widgets/spinner.h"
#include "widgets/text_field.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QProxyStyle>
#include <QStackedLayout>
#include <QStyleFactory>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace kivo {

namespace {

// Built once from the palette's RGB values and shared by the painters and by refresh, which also
// writes kPurple's and kGrey's names into the agreement markup.
const QColor kPurple = QColor::fromRgb(Palette::primary);
const QColor kGrey = QColor::fromRgb(Palette::secondaryText);
const QColor kMuted = QColor::fromRgb(Palette::muted);

// "RU" or "EN": filled in the primary colour when it is the current language.
class LangTab : public QAbstractButton {
public:
    // Always uses the dark theme's font, whatever the app's theme. Whether the tab is current
    // lives in m_current and is set from outside, so a click alone never changes how the tab
    // looks.
    LangTab(const QString &text, QWidget *parent) : QAbstractButton(parent)
    {
        setText(text);
        setCheckable(false);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
        QFont f = AppTheme::theme(true).font(TextRole::labelLarge);
        f.setBold(true);
        setFont(f);
    }
    // update() repaints at once, so the fill follows the language as soon as refresh runs.
    void setCurrent(bool on)
    {
        m_current = on;
        update();
    }
    bool isCurrent() const { return m_current; }
    QSize sizeHint() const override { return {48, 32}; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The half-pixel inset puts the 1-pixel outline on whole device pixels instead of smearing
        // it across two under antialiasing.
        const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        p.setPen(QPen(m_current ? kPurple : palette().color(QPalette::Mid), 1));
        p.setBrush(m_current ? kPurple : palette().color(QPalette::AlternateBase));
        p.drawRoundedRect(r, 10, 10);
        p.setPen(m_current ? QColor(Qt::white) : kGrey);
        p.drawText(rect(), Qt::AlignCenter, text());
        // The focus ring sits 1 px inside the outline, with radius 9 to follow the outer 10.
        if (hasFocus()) {
            p.setPen(QPen(kPurple.lighter(140), 2));
            p.setBrush(Qt::NoBrush);
            p.drawRoundedRect(r.adjusted(1, 1, -1, -1), 9, 9);
        }
    }

private:
    bool m_current = false;
};

// The agreement's box: an outline in the muted grey, filled in the primary colour with a
// white tick once ticked.
class AgreeBox : public QAbstractButton {
public:
    explicit AgreeBox(QWidget *parent) : QAbstractButton(parent)
    {
        setCheckable(true);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
    }
    // The 18×18 box is drawn 3 px in from each edge of this 24×24 size, which leaves room for the
    // focus ring drawn at the widget's edge.
    QSize sizeHint() const override { return {24, 24}; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF box = QRectF(3, 3, 18, 18);
        if (isChecked()) {
            p.setPen(Qt::NoPen);
            p.setBrush(kPurple);
            p.drawRoundedRect(box, 4, 4);
            // With the box spanning 3..21 the tick runs (7,12) → (10.5,16.5) → (17.5,8): down to
            // the lower left, then up to the upper right.
            QPainterPath tick;
            tick.moveTo(box.left() + 4, box.center().y());
            tick.lineTo(box.left() + 7.5, box.bottom() - 4.5);
            tick.lineTo(box.right() - 3.5, box.top() + 5);
            p.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            p.setBrush(Qt::NoBrush);
            p.drawPath(tick);
        } else {
            p.setPen(QPen(kMuted, 2));
            p.setBrush(Qt::NoBrush);
            // Inset by 1 so the 2-pixel pen stays inside the 18-pixel box.
            p.drawRoundedRect(box.adjusted(1, 1, -1, -1), 3, 3);
        }
        if (hasFocus()) {
            p.setPen(QPen(kPurple.lighter(140), 1.5));
            p.setBrush(Qt::NoBrush);
            p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
        }
    }
};

// The app logo in a rounded box, cropped to fill; a purple shield where it cannot be loaded.
class Logo : public QWidget {
public:
    // The pixmap is loaded from the resource once, here; it is null when the resource cannot be
    // read.
    explicit Logo(QWidget *parent) : QWidget(parent), m_pixmap(QStringLiteral(":/assets/icon/app_icon.png")) {}
    QSize sizeHint() const override { return {70, 70}; }
    bool hasImage() const { return !m_pixmap.isNull(); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        // Fallback: a shield glyph sized to the smaller side, with no clipping.
        if (m_pixmap.isNull()) {
            p.setPen(kPurple);
            p.setFont(MaterialIcons::font(std::min(width(), height())));
            p.drawText(rect(), Qt::AlignCenter, MaterialIcons::glyph(QStringLiteral("shield")));
            return;
        }
        QPainterPath clip;
        // The corner radius is 26 % of each side, so 18.2 px for the 70×70 logo.
        clip.addRoundedRect(QRectF(rect()), width() * 0.26, height() * 0.26);
        p.setClipPath(clip);
        // KeepAspectRatioByExpanding scales until both sides cover the box, and the centred draw
        // then crops the overflow evenly. For example, a 140×100 image becomes 98×70 and is drawn
        // at x = −14.
        const QPixmap scaled = m_pixmap.scaled(size(), Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
        p.drawPixmap((width() - scaled.width()) / 2, (height() - scaled.height()) / 2, scaled);
    }

private:
    QPixmap m_pixmap;
};

// Holds one widget and shows it shifted sideways or scaled about its centre, for the
// entrance; at rest the widget fills the box.
class MotionBox : public QWidget {
public:
    // The child is reparented here and inherits this box's size policy, so the layout treats the
    // box like the child. The focus proxy passes focus on to the child.
    MotionBox(QWidget *child, QWidget *parent) : QWidget(parent), m_child(child)
    {
        child->setParent(this);
        setSizePolicy(child->sizePolicy());
        setFocusProxy(child);
    }
    // shift is a fraction of the box's width and scale is about the centre; both take effect at
    // once through place().
    void setMotion(double shift, double scale)
    {
        m_shift = shift;
        m_scale = scale;
        place();
    }
    QSize sizeHint() const override { return m_child->sizeHint(); }
    QSize minimumSizeHint() const override { return m_child->minimumSizeHint(); }

protected:
    void resizeEvent(QResizeEvent *) override { place(); }

private:
    void place()
    {
        // A negative scale is clamped to 0. For example, a 300×56 box at scale 0.5 gives a 150×28
        // child centred at (150,28); a shift of −0.1 then moves it 30 px left.
        const QSizeF s = QSizeF(size()) * std::max(0.0, m_scale);
        QRectF r(QPointF(0, 0), s);
        r.moveCenter(QRectF(rect()).center());
        r.translate(m_shift * width(), 0);
        m_child->setGeometry(r.toRect());
    }
    QWidget *m_child;
    double m_shift = 0;
    double m_scale = 1;
};

// Passwords hide behind "•" whatever the style's own mask character.
class BulletStyle : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;
    // Only the mask-character hint is overridden; every other hint goes to the wrapped style.
    int styleHint(StyleHint hint, const QStyleOption *option, const QWidget *widget,
                  QStyleHintReturn *returnData) const override
    {
        if (hint == SH_LineEdit_PasswordCharacter)
            return 0x2022;
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

// A centred, word-wrapping label in the given font, used for the title and subtitle.
QLabel *label(const QFont &font, QWidget *parent)
{
    auto *l = new QLabel(parent);
    l->setFont(font);
    l->setAlignment(Qt::AlignCenter);
    l->setWordWrap(true);
    return l;
}

// An easing curve that overshoots: it is 0 at t = 0 and 1 at t = 1, but rises above 1 in between.
// At t = 0.5 it gives about 1.088, so the logo grows slightly past full size and settles back.
double easeOutBack(double t)
{
    const double c1 = 1.70158;
    const double c3 = c1 + 1;
    return 1 + c3 * std::pow(t - 1, 3) + c1 * std::pow(t - 1, 2);
}

} // namespace

AuthScreen::AuthScreen(const ScreenServices &services, QWidget *parent)
    : Page(parent), m_services(services), m_entrance(this)
{
    setObjectName(QStringLiteral("authScreen"));
    setAppBarVisible(false);
    // The page keeps the dark theme's fonts whatever the app's theme.
    const Theme theme = AppTheme::theme(true);

    auto *scroll = new ScrollView(this);
    scroll->setObjectName(QStringLiteral("authScroll"));
    // The decorative circle is painted by the page behind the column.
    scroll->viewport()->setAutoFillBackground(false);
    // The column has no parent until scroll->setWidget takes it near the end of the constructor.
    auto *column = new QWidget;
    column->setAutoFillBackground(false);
    auto *col = new QVBoxLayout(column);
    col->setContentsMargins(28, 20, 28, 28);
    col->setSpacing(0);

    auto *tabs = new QWidget(column);
    auto *tabRow = new QHBoxLayout(tabs);
    tabRow->setContentsMargins(0, 0, 0, 0);
    tabRow->setSpacing(8);
    tabRow->addStretch(1);
    auto *ru = new LangTab(QStringLiteral("RU"), tabs);
    ru->setObjectName(QStringLiteral("langRu"));
    auto *en = new LangTab(QStringLiteral("EN"), tabs);
    en->setObjectName(QStringLiteral("langEn"));
    tabRow->addWidget(ru);
    tabRow->addWidget(en);
    m_ru = ru;
    m_en = en;
    col->addWidget(tabs);
    col->addSpacing(28);

    // Made without a parent; MotionBox reparents it. Logo and box both get a fixed 70×70 size, so
    // the grow scaling happens about the logo's centre.
    auto *logo = new Logo(nullptr);
    logo->setObjectName(QStringLiteral("authLogo"));
    logo->setFixedSize(70, 70);
    auto *logoBox = new MotionBox(logo, column);
    logoBox->setFixedSize(70, 70);
    col->addWidget(logoBox, 0, Qt::AlignHCenter);
    col->addSpacing(24);

    QFont titleFont = theme.font(TextRole::headlineSmall);
    titleFont.setBold(true);
    m_title = label(titleFont, column);
    m_title->setObjectName(QStringLiteral("authTitle"));
    col->addWidget(m_title);
    col->addSpacing(8);
    m_subtitle = label(theme.font(TextRole::bodySmall), column);
    m_subtitle->setObjectName(QStringLiteral("authSubtitle"));
    QPalette mutedText = m_subtitle->palette();
    mutedText.setColor(QPalette::WindowText, kMuted);
    m_subtitle->setPalette(mutedText);
    col->addWidget(m_subtitle);
    col->addSpacing(32);

    // Made without a parent, like the logo, because its MotionBox reparents it.
    m_email = new TextField(QStringLiteral("alternate_email"), nullptr);
    m_email->edit()->setObjectName(QStringLiteral("emailField"));
    m_email->setHint(QStringLiteral("Email"));
    auto *emailBox = new MotionBox(m_email, column);
    col->addWidget(emailBox);
    col->addSpacing(14);
    m_password = new TextField(QStringLiteral("lock_outline"), nullptr);
    m_password->edit()->setObjectName(QStringLiteral("passwordField"));
    m_password->edit()->setEchoMode(QLineEdit::Password);
    // The proxy wraps a Fusion style. QWidget::setStyle does not take ownership, so parenting the
    // proxy to the edit ties its lifetime to the field.
    auto *bullets = new BulletStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    bullets->setParent(m_password->edit());
    m_password->edit()->setStyle(bullets);
    auto *passwordBox = new MotionBox(m_password, column);
    col->addWidget(passwordBox);
    col->addSpacing(6);

    // Its text is set in refresh, which also hides it outside login mode.
    m_forgot = new PillButton(QString(), PillButton::Variant::text, column);
    m_forgot->setObjectName(QStringLiteral("forgotPassword"));
    m_forgot->setColor(kPurple);
    m_forgot->setFixedHeight(36);
    col->addWidget(m_forgot, 0, Qt::AlignRight);
    col->addSpacing(6);

    auto *agreeRow = new QWidget(column);
    auto *agreeLayout = new QHBoxLayout(agreeRow);
    agreeLayout->setContentsMargins(0, 0, 0, 0);
    agreeLayout->setSpacing(8);
    m_agree = new AgreeBox(agreeRow);
    m_agree->setObjectName(QStringLiteral("agreeBox"));
    // Top-aligned so the box lines up with the first line of the wrapping agreement text.
    agreeLayout->addWidget(m_agree, 0, Qt::AlignTop);
    m_agreeText = new QLabel(agreeRow);
    m_agreeText->setObjectName(QStringLiteral("agreeText"));
    m_agreeText->setFont(theme.font(TextRole::bodySmall));
    m_agreeText->setWordWrap(true);
    // Rich text carries the terms link. Its activation reaches openTerms through linkActivated
    // rather than opening any address.
    m_agreeText->setTextFormat(Qt::RichText);
    m_agreeText->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    agreeLayout->addWidget(m_agreeText, 1);
    col->addWidget(agreeRow);
    col->addSpacing(20);

    auto *mainHolder = new QWidget(column);
    // The fixed height keeps the rows below still when the stack swaps the button for the smaller
    // spinner. Index 0 is the button and index 1 the spinner, as setLoading expects.
    mainHolder->setFixedHeight(PillButton::kHeight);
    m_mainStack = new QStackedLayout(mainHolder);
    m_main = new PillButton(QString(), PillButton::Variant::filled, nullptr);
    m_main->setObjectName(QStringLiteral("mainButton"));
    m_main->setColor(kPurple);
    // Disabled until the agreement is ticked: the primary colour at 30 %.
    QPalette faint = m_main->palette();
    QColor faintPurple = kPurple;
    faintPurple.setAlphaF(0.3);
    faint.setColor(QPalette::PlaceholderText, faintPurple);
    m_main->setPalette(faint);
    auto *mainBox = new MotionBox(m_main, nullptr);
    m_mainStack->addWidget(mainBox);
    auto *spinnerHolder = new QWidget;
    auto *spinnerRow = new QHBoxLayout(spinnerHolder);
    spinnerRow->setContentsMargins(0, 0, 0, 0);
    m_spinner = new Spinner(32, spinnerHolder);
    m_spinner->setObjectName(QStringLiteral("authSpinner"));
    m_spinner->setColor(kPurple);
    spinnerRow->addWidget(m_spinner, 0, Qt::AlignCenter);
    m_mainStack->addWidget(spinnerHolder);
    col->addWidget(mainHolder);
    col->addSpacing(12);

    m_toggle = new PillButton(QString(), PillButton::Variant::text, column);
    m_toggle->setObjectName(QStringLiteral("modeToggle"));
    m_toggle->setColor(kPurple);
    col->addWidget(m_toggle, 0, Qt::AlignHCenter);
    m_skip = new PillButton(QString(), PillButton::Variant::text, column);
    m_skip->setObjectName(QStringLiteral("skipButton"));
    m_skip->setColor(kGrey);
    QFont underlined = m_skip->font();
    underlined.setUnderline(true);
    m_skip->setFont(underlined);
    QPalette skipPalette = m_skip->palette();
    skipPalette.setColor(QPalette::PlaceholderText, kMuted);
    m_skip->setPalette(skipPalette);
    col->addWidget(m_skip, 0, Qt::AlignHCenter);
    col->addStretch(1);

    scroll->setWidget(column);
    // After setWidget, which turns the column's own background on.
    column->setAutoFillBackground(false);
    body()->addWidget(scroll);

    connect(ru, &QAbstractButton::clicked, this, [this] { setLanguage(QStringLiteral("ru")); });
    connect(en, &QAbstractButton::clicked, this, [this] { setLanguage(QStringLiteral("en")); });
    connect(m_forgot, &PillButton::clicked, this, &AuthScreen::forgotPassword);
    // The agreement state feeds refresh, which enables the main and skip buttons only while it is
    // ticked.
    connect(m_agree, &QAbstractButton::toggled, this, [this](bool on) {
        m_agreed = on;
        refresh();
    });
    connect(m_agreeText, &QLabel::linkActivated, this, [this] { openTerms(); });
    connect(m_main, &PillButton::clicked, this, &AuthScreen::handleEmailAuth);
    // Return in the password field submits just like the button; handleEmailAuth's guards apply to
    // both.
    connect(m_password->edit(), &QLineEdit::returnPressed, this, &AuthScreen::handleEmailAuth);
    // Flipping the mode changes only texts and the forgot button's visibility; the field contents
    // stay.
    connect(m_toggle, &PillButton::clicked, this, [this] {
        m_isLogin = !m_isLogin;
        refresh();
    });
    connect(m_skip, &PillButton::clicked, this, [this] { m_services.auth.skip(); });
    // Texts follow the language, and refresh runs again whenever the account service changes.
    connect(&m_services.lang, &LangService::changed, this, &AuthScreen::refresh);
    connect(&m_services.auth, &AuthService::changed, this, &AuthScreen::refresh);

    // Each part's delay and duration are in milliseconds within kEntranceMs. The last to finish,
    // the skip button, ends at 600 + 500 = 1100, exactly the entrance length. Only the logo,
    // e-mail, password and main boxes are MotionBoxes, so only they move; the rest only fade.
    m_parts = {
        {tabs, 200, 500, EntrancePart::Kind::fade},
        {logoBox, 0, 600, EntrancePart::Kind::grow},
        {m_title, 100, 500, EntrancePart::Kind::fade},
        {m_subtitle, 150, 500, EntrancePart::Kind::fade},
        {emailBox, 200, 500, EntrancePart::Kind::fromLeft},
        {passwordBox, 300, 500, EntrancePart::Kind::fromRight},
        {m_forgot, 350, 500, EntrancePart::Kind::fade},
        {agreeRow, 400, 500, EntrancePart::Kind::fade},
        {mainBox, 450, 500, EntrancePart::Kind::fadeGrow},
        {m_toggle, 500, 500, EntrancePart::Kind::fade},
        {m_skip, 600, 500, EntrancePart::Kind::fade},
    };
    // Texts are set before the entrance starts, so nothing fades in empty.
    refresh();
    startEntrance();
}

// "[code] Wrong password" gives "Wrong password". Because the last "]" is used, "[a] [b] text"
// gives "text", and a message ending in "]" gives an empty string.
QString AuthScreen::shownError(const QString &message)
{
    const qsizetype bracket = message.lastIndexOf(QLatin1Char(']'));
    return bracket < 0 ? message : message.mid(bracket + 1).trimmed();
}

void AuthScreen::refresh()
{
    const LangService &l = m_services.lang;
    const bool ru = isRussian(l);
    // m_ru and m_en are the LangTabs made in the constructor, stored under the base type.
    static_cast<LangTab *>(m_ru)->setCurrent(ru);
    static_cast<LangTab *>(m_en)->setCurrent(!ru);
    m_title->setText(m_isLogin ? pickText(l, QStringLiteral("С возвращением"), QStringLiteral("Welcome Back"))
                               : pickText(l, QStringLiteral("Регистрация"), QStringLiteral("Create Account")));
    m_subtitle->setText(pickText(l, QStringLiteral("При авторизации данное окно больше не будет отображаться"),
                                 QStringLiteral("Once authorized, this window will no longer appear")));
    m_password->setHint(pickText(l, QStringLiteral("Пароль"), QStringLiteral("Password")));
    m_forgot->setText(pickText(l, QStringLiteral("Забыли пароль?"), QStringLiteral("Forgot Password?")));
    m_forgot->setVisible(m_isLogin);
    const QString link = QStringLiteral("<a href=\"terms\" style=\"color:%1; font-weight:bold; text-decoration:underline\">%2</a>")
                             .arg(kPurple.name(), pickText(l, QStringLiteral("пользовательское соглашение"),
                                                           QStringLiteral("terms of service")));
    // The plain pieces are HTML-escaped; the link is inserted as ready-made markup.
    m_agreeText->setText(QStringLiteral("<span style=\"color:%1\">%2%3%4</span>")
                             .arg(kGrey.name(),
                                  pickText(l, QStringLiteral("Я прочитал и принимаю "),
                                           QStringLiteral("I have read and accept ")).toHtmlEscaped(),
                                  link,
                                  pickText(l, QStringLiteral(" и условия использования"),
                                           QStringLiteral(" and usage terms")).toHtmlEscaped()));
    m_main->setText(m_isLogin ? pickText(l, QStringLiteral("ВОЙТИ"), QStringLiteral("LOG IN"))
                              : pickText(l, QStringLiteral("СОХРАНИТЬ"), QStringLiteral("SIGN UP")));
    // The main and skip buttons stay disabled until the agreement is ticked.
    m_main->setEnabled(m_agreed);
    m_toggle->setText(m_isLogin ? pickText(l, QStringLiteral("Нет аккаунта? Зарегистрируйтесь"),
                                           QStringLiteral("Don't have an account? Sign Up"))
                                : pickText(l, QStringLiteral("Уже есть аккаунт? Войдите"),
                                           QStringLiteral("Already have an account? Log In")));
    m_skip->setText(pickText(l, QStringLiteral("Пропустить"), QStringLiteral("Skip for now")));
    m_skip->setEnabled(m_agreed);
}

// m_isLoading is what blocks a second submit in handleEmailAuth while a request runs.
void AuthScreen::setLoading(bool loading)
{
    m_isLoading = loading;
    m_mainStack->setCurrentIndex(loading ? 1 : 0);
}

void AuthScreen::setLanguage(const QString &code)
{
    LangService *lang = &m_services.lang;
    // The tab highlight is not set here; it changes only through refresh, once
    // LangService::changed fires.
    spawn(lang, [lang, code] { return lang->setLocale(code); }, QStringLiteral("AuthScreen: language not stored"));
}

void AuthScreen::openTerms()
{
    // Nothing happens when the screen has no AppShell ancestor.
    if (AppShell *shell = AppShell::of(this))
        shell->navigator()->push(new TosScreen(m_services));
}

void AuthScreen::handleEmailAuth()
{
    // Does nothing without the agreement or while a request is already running.
    if (!m_agreed || m_isLoading)
        return;
    const QString email = m_email->text().trimmed();
    // The password is trimmed as well, so surrounding spaces are never sent.
    const QString password = m_password->text().trimmed();
    if (email.isEmpty() || password.isEmpty()) {
        showError(pickText(m_services.lang, QStringLiteral("Заполните все поля"), QStringLiteral("Please fill all fields")));
        return;
    }
    setLoading(true);
    // The mode is captured by value, so toggling it while the request runs does not change which
    // call is made.
    spawn(this, [this, login = m_isLogin, email, password] { return emailAuth(login, email, password); },
          QStringLiteral("AuthScreen: e-mail sign-in"));
}

QCoro::Task<> AuthScreen::emailAuth(bool login, QString email, QString password)
{
    // The root may replace this screen while the request runs (a skip, or the user's
    // arrival): the waits are the screen's, so nothing below runs once it is gone.
    AuthService &auth = m_services.auth;
    // Read once at the start, so error texts use the language that was current at submit.
    const bool ru = isRussian(m_services.lang);
    QString failure;
    try {
        if (login)
            co_await owned(this, auth.signInWithEmail(email, password));
        else
            co_await owned(this, auth.signUpWithEmail(email, password));
    } catch (const std::exception &e) {
        // A network failure gets a fixed connection hint; any other exception is turned into text
        // by the service.
        failure = AuthService::isNetworkError(e)
                      ? (ru ? QStringLiteral("Нет подключения к серверу. Включите VPN или проверьте интернет.")
                            : QStringLiteral("Cannot connect to server. Enable VPN or check internet."))
                      : AuthService::translateError(e, ru);
    }
    if (!failure.isNull())
        showError(failure);
    // Runs on success and on failure alike, so the spinner always gives way to the button.
    setLoading(false);
}

// Unlike sign-in, this does not need the agreement; it only needs a non-empty e-mail.
void AuthScreen::forgotPassword()
{
    const QString email = m_email->text().trimmed();
    if (email.isEmpty()) {
        showError(pickText(m_services.lang, QStringLiteral("Введите Email для сброса"), QStringLiteral("Enter Email to reset")));
        return;
    }
    // A failure from sendReset is left to spawn with this label; this screen shows no notice for
    // it.
    spawn(this, [this, email] { return sendReset(email); }, QStringLiteral("AuthScreen: password reset failed"));
}

QCoro::Task<> AuthScreen::sendReset(QString email)
{
    co_await owned(this, m_services.auth.resetPassword(email));
    // The confirmation appears only after resetPassword finishes without throwing, and only under
    // a SnackBarQueue.
    if (SnackBarQueue *bar = SnackBarQueue::of(this))
        bar->show(pickText(m_services.lang, QStringLiteral("Ссылка для сброса отправлена"), QStringLiteral("Reset link sent")),
                  SnackKind::primary);
}

// Nothing is shown without a SnackBarQueue ancestor. The message first passes through shownError.
void AuthScreen::showError(const QString &message)
{
    if (SnackBarQueue *bar = SnackBarQueue::of(this))
        bar->show(shownError(message), SnackKind::error);
}

void AuthScreen::paintEvent(QPaintEvent *event)
{
    Page::paintEvent(event);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor circle = kPurple;
    // The alpha is 0.1 at full opacity and scales with m_circleOpacity while the entrance runs.
    circle.setAlphaF(0.1 * m_circleOpacity);
    p.setPen(Qt::NoPen);
    p.setBrush(circle);
    // A 320 px circle whose left edge is 200 px from the right, so 120 px overflow to the right
    // and the top is cut off above the page.
    p.drawEllipse(QRectF(width() - 200, -120, 320, 320));
}

void AuthScreen::startEntrance()
{
    // Each part's effect is parented to its widget and starts at full opacity until the first
    // frame sets it.
    for (const EntrancePart &part : m_parts)
        part.widget->setGraphicsEffect(new QGraphicsOpacityEffect(part.widget));
    m_entrance.setOnFrame([this](double v) { entranceFrame(v); });
    connect(&m_entrance, &Animation::finished, this, &AuthScreen::endEntrance);
    // Linear, because each part applies its own easing to its own slice of the timeline in
    // entranceFrame.
    m_entrance.start(kEntranceMs, Easing::linear);
}

void AuthScreen::entranceFrame(double value)
{
    // The animation value runs from 0 to 1 and is turned back into elapsed milliseconds.
    const double ms = value * kEntranceMs;
    // The circle fades in over the first second.
    m_circleOpacity = std::clamp(ms / 1000.0, 0.0, 1.0);
    for (const EntrancePart &part : m_parts) {
        // For example, the e-mail box at 450 ms gives (450 − 200) / 500 = 0.5. Before its delay t
        // is 0, and after its end t is 1.
        const double t = std::clamp((ms - part.delayMs) / part.durationMs, 0.0, 1.0);
        const double eased = Animation::ease(Easing::easeOut, t);
        if (auto *effect = qobject_cast<QGraphicsOpacityEffect *>(part.widget->graphicsEffect()))
            effect->setOpacity(part.kind == EntrancePart::Kind::grow ? 1.0 : eased);
        // Only MotionBox parts move; the cast skips plain widgets.
        auto *box = dynamic_cast<MotionBox *>(part.widget);
        if (!box)
            continue;
        switch (part.kind) {
        // Starts 10 % of the box's width to the left and slides to rest as eased reaches 1.
        case EntrancePart::Kind::fromLeft: box->setMotion(-0.1 * (1 - eased), 1); break;
        case EntrancePart::Kind::fromRight: box->setMotion(0.1 * (1 - eased), 1); break;
        case EntrancePart::Kind::grow: box->setMotion(0, easeOutBack(t)); break;
        case EntrancePart::Kind::fadeGrow: box->setMotion(0, eased); break;
        case EntrancePart::Kind::fade: break;
        }
    }
    update();
}

void AuthScreen::endEntrance()
{
    // At rest nothing is drawn through an effect.
    for (const EntrancePart &part : m_parts) {
        // Removing the effect deletes it, so nothing draws through an effect after the entrance.
        part.widget->setGraphicsEffect(nullptr);
        // Reset in case the last frame did not land exactly on the end values.
        if (auto *box = dynamic_cast<MotionBox *>(part.widget))
            box->setMotion(0, 1);
    }
    m_circleOpacity = 1;
    update();
}

} // namespace kivo

/*
 * Builds the account page as a scroll view whose column holds an avatar, a name line, a guest card
 * and a signed-in block, and refresh() shows either the guest card or the signed-in block
 * depending on whether auth reports a guest. refresh() rewrites every text, status and visibility,
 * and it runs at construction and on each change signal of the auth and language services, so the
 * page follows sign-in and language switches without being rebuilt. The buttons copy the uid, send
 * a reset mail, confirm and delete the account, open the payment dialog or sign the guest out. The
 * asynchronous ones go through spawn with a failure message. Toasts go to the window's snack-bar
 * queue.
 */
#include "screens/profile_detail_screen.h"

#include "screens/payment_dialog.h"

#include "core/async.h"
#include "services/auth_service.h"
#include "services/lang_service.h"
#include "theme/app_theme.h"
#include "widgets/app_shell.h"
#include "widgets/card.h"
#include "widgets/divider.h"
#include "widgets/elided_label.h"
#include "widgets/material_icon.h"
#include "widgets/overlay.h"
#include "widgets/pill_button.h"
#include "widgets/scroll_view.h"
#include "widgets/snack_bar.h"

#include <QAbstractButton>
#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace kivo {

namespace {

// Shared muted colour for the row labels, the guest text and the delete dialog's text and cancel
// button.
const QColor kMutedGrey = QColor::fromRgb(Palette::secondaryText);

// The user id as the value of its row: tappable, with a copy icon after it.
class CopyValue : public QAbstractButton {
public:
    // Strong focus makes the value reachable from the keyboard, and paintEvent draws a frame while
    // it has focus.
    explicit CopyValue(QWidget *parent) : QAbstractButton(parent)
    {
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
        QFont f = AppTheme::theme(true).font(TextRole::bodyMedium);
        f.setBold(true);
        setFont(f);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    }
    // The 26 extra pixels cover the 16 px icon and its 6 px gap, with 4 to spare, so a 100 px uid
    // asks for 126 px. The 60 px minimum lets the row shrink, and paintEvent then elides the text.
    QSize sizeHint() const override { return {QFontMetrics(font()).horizontalAdvance(text()) + 26, 24}; }
    QSize minimumSizeHint() const override { return {60, 24}; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        const int icon = 16;
        // Reserves icon + 6 = 22 px at the right for the icon, so on a 60 px wide value only 38 px
        // remain for the elided, right-aligned text.
        const QRect textRect = rect().adjusted(0, 0, -(icon + 6), 0);
        const QString shown = QFontMetrics(font()).elidedText(text(), Qt::ElideRight, textRect.width());
        p.setPen(palette().color(QPalette::WindowText));
        p.drawText(textRect, Qt::AlignRight | Qt::AlignVCenter, shown);
        p.setPen(QColor::fromRgb(Palette::primary));
        p.setFont(MaterialIcons::font(icon));
        // The 16 px icon square sits flush right and is centred vertically, so at the hinted
        // height of 24 its top is at y = 4.
        p.drawText(QRect(width() - icon, (height() - icon) / 2, icon, icon), Qt::AlignCenter,
                   MaterialIcons::glyph(QStringLiteral("content_copy")));
        if (hasFocus()) {
            p.setPen(QPen(QColor::fromRgb(Palette::primary), 1));
            // The rect is shrunk by one pixel so the right and bottom edges of the frame fall
            // inside the widget.
            p.drawRect(rect().adjusted(0, 0, -1, -1));
        }
    }
};

// Muted, body-font label for the start of an information row.
QLabel *infoLabel(QWidget *parent)
{
    auto *l = new QLabel(parent);
    l->setFont(AppTheme::theme(true).font(TextRole::bodyMedium));
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText, kMutedGrey);
    l->setPalette(p);
    return l;
}

// Bold, right-aligned value for the end of a row, eliding when the row is too narrow.
ElidedLabel *infoValue(QWidget *parent)
{
    auto *v = new ElidedLabel(QString(), parent);
    QFont f = AppTheme::theme(true).font(TextRole::bodyMedium);
    f.setBold(true);
    v->setFont(f);
    v->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return v;
}

// One line of the information card: the label at the start, the value at the end.
QWidget *infoRow(QLabel *label, QWidget *value, QWidget *parent)
{
    auto *row = new QWidget(parent);
    auto *h = new QHBoxLayout(row);
    h->setContentsMargins(16, 14, 16, 14);
    h->setSpacing(16);
    // The label and value may be created without a parent and are moved into the row here. The
    // stretch of 1 gives the value all spare width, so its right alignment puts it against the
    // row's end.
    label->setParent(row);
    value->setParent(row);
    h->addWidget(label);
    h->addWidget(value, 1);
    return row;
}

// A centred, word-wrapping label with no text, which refresh fills.
QLabel *centred(const QFont &font, QWidget *parent)
{
    auto *l = new QLabel(parent);
    l->setFont(font);
    l->setAlignment(Qt::AlignCenter);
    l->setWordWrap(true);
    return l;
}

} // namespace

ProfileDetailScreen::ProfileDetailScreen(const ScreenServices &services, QWidget *parent)
    : Page(parent), m_services(services)
{
    setObjectName(QStringLiteral("profileDetailScreen"));
    const Theme theme = AppTheme::theme(true);
    auto *scroll = new ScrollView(this);
    scroll->setObjectName(QStringLiteral("profileScroll"));
    // The column has no parent until scroll->setWidget takes it at the end of the constructor.
    auto *column = new QWidget;
    auto *col = new QVBoxLayout(column);
    col->setContentsMargins(20, 16, 20, 24);
    col->setSpacing(0);

    // The icon holder has the avatar card's size and is later moved into that card without a
    // layout, so it covers the card from its origin. A radius of 48 on the 96 px card makes the
    // card a circle.
    auto *avatar = new QWidget(column);
    avatar->setFixedSize(96, 96);
    auto *avatarLayout = new QHBoxLayout(avatar);
    avatarLayout->setContentsMargins(0, 0, 0, 0);
    auto *person = new IconView(QStringLiteral("person"), 52, avatar);
    person->setColor(QColor::fromRgb(Palette::primary));
    avatarLayout->addWidget(person, 0, Qt::AlignCenter);
    auto *avatarCard = new Card(column);
    avatarCard->setRadius(48);
    QColor tint = QColor::fromRgb(Palette::primary);
    // A 15 % opaque primary tint for the avatar circle.
    tint.setAlphaF(0.15);
    avatarCard->setFill(tint);
    avatarCard->setBorderVisible(false);
    avatarCard->setFixedSize(96, 96);
    avatar->setParent(avatarCard);
    col->addWidget(avatarCard, 0, Qt::AlignHCenter);
    col->addSpacing(16);

    QFont nameFont = theme.font(TextRole::titleLarge);
    nameFont.setBold(true);
    // Shows the e-mail for a signed-in user or "Guest" for a guest, as set by refresh.
    m_name = centred(nameFont, column);
    m_name->setObjectName(QStringLiteral("profileName"));
    col->addWidget(m_name);
    col->addSpacing(28);

    // Guest layout.
    m_guestCard = new Card(column);
    m_guestCard->setObjectName(QStringLiteral("guestCard"));
    m_guestCard->setRadius(20);
    auto *g = new QVBoxLayout(m_guestCard);
    g->setContentsMargins(20, 24, 20, 20);
    g->setSpacing(10);
    auto *info = new IconView(QStringLiteral("info_outline"), 36, m_guestCard);
    info->setColor(QColor::fromRgb(Palette::primary));
    g->addWidget(info, 0, Qt::AlignHCenter);
    QFont bold = theme.font(TextRole::titleMedium);
    bold.setBold(true);
    m_guestTitle = centred(bold, m_guestCard);
    g->addWidget(m_guestTitle);
    m_guestText = centred(theme.font(TextRole::bodySmall), m_guestCard);
    QPalette mutedPalette = m_guestText->palette();
    mutedPalette.setColor(QPalette::WindowText, kMutedGrey);
    m_guestText->setPalette(mutedPalette);
    g->addWidget(m_guestText);
    g->addSpacing(8);
    m_guestLogIn = new PillButton(QString(), PillButton::Variant::filled, m_guestCard);
    m_guestLogIn->setObjectName(QStringLiteral("guestLogInButton"));
    g->addWidget(m_guestLogIn);
    col->addWidget(m_guestCard);

    // Signed-in layout.
    m_signedIn = new QWidget(column);
    m_signedIn->setObjectName(QStringLiteral("signedInLayout"));
    auto *s = new QVBoxLayout(m_signedIn);
    s->setContentsMargins(0, 0, 0, 0);
    s->setSpacing(12);
    m_infoCard = new Card(m_signedIn);
    m_infoCard->setObjectName(QStringLiteral("infoCard"));
    m_infoCard->setRadius(20);
    auto *rows = new QVBoxLayout(m_infoCard);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    auto *uidLabel = infoLabel(nullptr);
    uidLabel->setText(QStringLiteral("UID"));
    auto *uid = new CopyValue(nullptr);
    uid->setObjectName(QStringLiteral("uidValue"));
    // Kept as a member so refresh can set the uid text and the click can be connected.
    m_uid = uid;
    rows->addWidget(infoRow(uidLabel, uid, m_infoCard));
    rows->addWidget(new Divider(16, m_infoCard));
    m_statusLabel = infoLabel(nullptr);
    m_status = infoValue(nullptr);
    m_status->setObjectName(QStringLiteral("statusValue"));
    rows->addWidget(infoRow(m_statusLabel, m_status, m_infoCard));
    // The divider and the expiry row are members so refresh can hide both together when there is
    // no end date.
    m_expiresDivider = new Divider(16, m_infoCard);
    rows->addWidget(m_expiresDivider);
    m_expiresLabel = infoLabel(nullptr);
    m_expires = infoValue(nullptr);
    m_expires->setObjectName(QStringLiteral("expiresValue"));
    m_expiresRow = infoRow(m_expiresLabel, m_expires, m_infoCard);
    m_expiresRow->setObjectName(QStringLiteral("expiresRow"));
    rows->addWidget(m_expiresRow);
    s->addWidget(m_infoCard);
    s->addSpacing(12);
    m_pay = new PillButton(QString(), PillButton::Variant::filled, m_signedIn);
    m_pay->setObjectName(QStringLiteral("payButton"));
    m_pay->setIconName(QStringLiteral("workspace_premium"));
    s->addWidget(m_pay);
    m_reset = new PillButton(QString(), PillButton::Variant::filled, m_signedIn);
    m_reset->setObjectName(QStringLiteral("resetPasswordButton"));
    m_reset->setColor(QColor::fromRgb(Palette::darkSurface));
    s->addWidget(m_reset);
    s->addSpacing(8);
    m_delete = new PillButton(QString(), PillButton::Variant::text, m_signedIn);
    m_delete->setObjectName(QStringLiteral("deleteAccountButton"));
    m_delete->setColor(QColor::fromRgb(Palette::red));
    s->addWidget(m_delete, 0, Qt::AlignHCenter);
    col->addWidget(m_signedIn);
    col->addStretch(1);

    scroll->setWidget(column);
    body()->addWidget(scroll);

    // Every handler is connected before the first refresh. Auth and language changes re-run
    // refresh because the texts and the guest/signed-in split depend on both.
    connect(m_guestLogIn, &PillButton::clicked, this, &ProfileDetailScreen::logInFromGuest);
    connect(m_uid, &QAbstractButton::clicked, this, &ProfileDetailScreen::copyUid);
    connect(m_pay, &PillButton::clicked, this, &ProfileDetailScreen::showPaymentDialog);
    connect(m_reset, &PillButton::clicked, this, &ProfileDetailScreen::resetPassword);
    connect(m_delete, &PillButton::clicked, this, &ProfileDetailScreen::confirmDelete);
    connect(&m_services.auth, &AuthService::changed, this, &ProfileDetailScreen::refresh);
    connect(&m_services.lang, &LangService::changed, this, &ProfileDetailScreen::refresh);
    // Sets the initial state, because the change signals only report later changes.
    refresh();
}

// Every label is rewritten on each call, including those in the hidden layout, so whichever layout
// a later auth change shows is already in the current language.
void ProfileDetailScreen::refresh()
{
    const LangService &l = m_services.lang;
    const AuthService &auth = m_services.auth;
    const bool guest = auth.isGuest();
    setTitle(pickText(l, QStringLiteral("Мой аккаунт"), QStringLiteral("My Account")));
    // A signed-in account without an e-mail shows a dash.
    m_name->setText(guest ? pickText(l, QStringLiteral("Гость"), QStringLiteral("Guest"))
                          : auth.email().value_or(QStringLiteral("—")));
    m_guestCard->setVisible(guest);
    m_signedIn->setVisible(!guest);

    m_guestTitle->setText(pickText(l, QStringLiteral("Вы вошли как гость"), QStringLiteral("You are logged in as a guest")));
    m_guestText->setText(pickText(
        l, QStringLiteral("Войдите в аккаунт, чтобы покупать подписку, пользоваться реферальной системой и чатом поддержки."),
        QStringLiteral("Log in to buy subscriptions, use the referral system, and access support chat.")));
    m_guestLogIn->setText(pickText(l, QStringLiteral("ВОЙТИ В АККАУНТ"), QStringLiteral("LOG IN TO ACCOUNT")));

    m_uid->setText(auth.uid().value_or(QStringLiteral("—")));
    // The CopyValue size hint depends on its text, so the layout is told to query it again.
    m_uid->updateGeometry();
    const bool premium = auth.hasPremiumAccess();
    m_statusLabel->setText(pickText(l, QStringLiteral("Статус"), QStringLiteral("Status")));
    m_status->setText(premium ? QStringLiteral("PREMIUM") : QStringLiteral("FREE"));
    m_status->setColor(QColor::fromRgb(premium ? Palette::green : Palette::muted));
    // Without an end date, the expiry value is emptied and its row and divider are hidden. With
    // one, both reappear.
    const std::optional<QString> until = auth.premiumUntilFormatted();
    m_expiresLabel->setText(pickText(l, QStringLiteral("Действует до"), QStringLiteral("Expires")));
    m_expires->setText(until.value_or(QString()));
    m_expiresRow->setVisible(until.has_value());
    m_expiresDivider->setVisible(until.has_value());
    // A premium user gets a renew label and everyone else a buy label, and the same button opens
    // the payment dialog in both cases.
    m_pay->setText(premium ? pickText(l, QStringLiteral("ПРОДЛИТЬ ПОДПИСКУ"), QStringLiteral("RENEW SUBSCRIPTION"))
                           : pickText(l, QStringLiteral("КУПИТЬ PREMIUM"), QStringLiteral("BUY PREMIUM")));
    m_reset->setText(pickText(l, QStringLiteral("Сбросить пароль"), QStringLiteral("Reset Password")));
    m_delete->setText(pickText(l, QStringLiteral("Удалить аккаунт"), QStringLiteral("Delete Account")));
}

void ProfileDetailScreen::copyUid()
{
    // Copies an empty string when there is no uid, and the "copied" toast is still shown.
    QGuiApplication::clipboard()->setText(m_services.auth.uid().value_or(QString()));
    showCustomToast(pickText(m_services.lang, QStringLiteral("ID скопирован"), QStringLiteral("ID copied")));
}

void ProfileDetailScreen::resetPassword()
{
    const std::optional<QString> email = m_services.auth.email();
    // Without an e-mail, no reset request is sent and no message is shown.
    if (!email)
        return;
    // The e-mail is captured by value, because the coroutine runs after this call has returned.
    spawn(this, [this, e = *email] { return sendReset(e); }, QStringLiteral("ProfileDetailScreen: password reset failed"));
}

QCoro::Task<> ProfileDetailScreen::sendReset(QString email)
{
    // If the reset call throws, the coroutine stops here and the success toast is never shown.
    co_await owned(this, m_services.auth.resetPassword(email));
    showCustomToast(pickText(m_services.lang, QStringLiteral("Ссылка для сброса отправлена на почту"),
                             QStringLiteral("Reset link sent to your email")));
}

void ProfileDetailScreen::confirmDelete()
{
    // Without an overlay host, nothing opens.
    OverlayHost *host = OverlayHost::of(this);
    if (!host)
        return;
    // The dialog keeps the language it was opened in.
    const LangService &l = m_services.lang;
    const Theme theme = AppTheme::theme(true);
    // The dialog's content is built without a parent and is handed to showDialog below.
    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("deleteDialog"));
    auto *v = new QVBoxLayout(content);
    v->setContentsMargins(24, 24, 24, 16);
    v->setSpacing(12);
    QFont titleFont = theme.font(TextRole::titleLarge);
    titleFont.setBold(true);
    auto *title = new QLabel(pickText(l, QStringLiteral("Удалить аккаунт?"), QStringLiteral("Delete Account?")), content);
    title->setObjectName(QStringLiteral("deleteDialogTitle"));
    title->setFont(titleFont);
    v->addWidget(title);
    auto *text = new QLabel(pickText(l, QStringLiteral("Это действие необратимо. Все ваши данные будут удалены."),
                                     QStringLiteral("This action cannot be undone. All your data will be deleted.")),
                            content);
    text->setWordWrap(true);
    text->setFont(theme.font(TextRole::bodyMedium));
    QPalette p = text->palette();
    p.setColor(QPalette::WindowText, kMutedGrey);
    text->setPalette(p);
    v->addWidget(text);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *cancel = new PillButton(pickText(l, QStringLiteral("ОТМЕНА"), QStringLiteral("CANCEL")), PillButton::Variant::text, content);
    cancel->setObjectName(QStringLiteral("deleteCancel"));
    cancel->setColor(kMutedGrey);
    buttons->addWidget(cancel);
    auto *confirm = new PillButton(pickText(l, QStringLiteral("УДАЛИТЬ"), QStringLiteral("DELETE")), PillButton::Variant::filled, content);
    confirm->setObjectName(QStringLiteral("deleteConfirm"));
    confirm->setColor(QColor::fromRgb(Palette::red));
    buttons->addWidget(confirm);
    v->addLayout(buttons);

    // Held as a QPointer so the cancel and confirm handlers see null once the overlay is gone.
    QPointer<Overlay> dialog = host->showDialog(content, true);
    // The cancel handler uses the content as its context, so the connection ends together with the
    // dialog's content.
    connect(cancel, &PillButton::clicked, content, [dialog] {
        if (dialog)
            dialog->close();
    });
    // The confirm button is also held weakly, because deleteAccount may still run after the dialog
    // has been destroyed.
    QPointer<PillButton> button(confirm);
    connect(confirm, &PillButton::clicked, this, [this, dialog, button] {
        spawn(this, [this, dialog, button] { return deleteAccount(dialog, button); },
              QStringLiteral("ProfileDetailScreen: account deletion failed"));
    });
}

// On failure, the exception is swallowed, the button's busy state is cleared and the dialog stays
// open, so the user can try again or cancel. On success, the dialog closes and the navigator
// returns to its first page.
QCoro::Task<> ProfileDetailScreen::deleteAccount(QPointer<Overlay> dialog, QPointer<PillButton> button)
{
    AuthService &auth = m_services.auth;
    // One deletion at a time: the dialog stays open while it runs.
    if (button)
        button->setBusy(true);
    bool deleted = false;
    try {
        co_await owned(this, auth.deleteAccount());
        deleted = true;
    } catch (...) {
    }
    // The busy state is cleared on both outcomes, before the result is checked.
    if (button)
        button->setBusy(false);
    if (!deleted)
        co_return;
    // The dialog may already be closed, so the weak pointer is checked first.
    if (dialog)
        dialog->close();
    if (AppShell *shell = AppShell::of(this))
        shell->navigator()->popToFirst();
}

void ProfileDetailScreen::logInFromGuest()
{
    // The sign-out is spawned with the auth service as its context, not this screen, and the
    // navigator is popped to its first page at once without waiting for it.
    AuthService *auth = &m_services.auth;
    spawn(auth, [auth] { return auth->signOut(); }, QStringLiteral("ProfileDetailScreen: sign-out failed"));
    if (AppShell *shell = AppShell::of(this))
        shell->navigator()->popToFirst();
}

void ProfileDetailScreen::showPaymentDialog()
{
    // The profile variant shows plain notices, and it reports a failure only while the dialog is
    // still open.
    PaymentDialog::open(this, m_services, PaymentDialog::Variant::profile);
}

void ProfileDetailScreen::showCustomToast(const QString &message, bool isError)
{
    // Without a snack-bar queue, nothing is shown. Otherwise the queue is cleared first, so the
    // new message replaces any pending ones. Errors use the error kind and everything else the
    // primary kind.
    if (SnackBarQueue *bar = SnackBarQueue::of(this)) {
        bar->clear();
        bar->show(message, isError ? SnackKind::error : SnackKind::primary);
    }
}

} // namespace kivo

/*
 * A dark dialog for paying the subscription. One tap creates a payment, opens its page in the
 * browser and starts the payment service's automatic check of the transaction; when the check
 * reports paid, the dialog closes, the user is synced, and the profile is reloaded before a
 * success notice. open() refuses guests on the home variant and shows the dialog through the
 * screen's overlay host; event() finds the Overlay once the dialog sits inside one, makes it
 * non-dismissible and listens for its close. The phase is derived from m_creating, m_closed and
 * the service's polling flag, and refresh() maps it onto the spinner and the pay button. The
 * coroutines take QPointers and a copy of ScreenServices, so they outlive the dialog and check the
 * pointers after each wait.
 */
#include "screens/payment_dialog.h"

#include "core/async.h"
#include "core/failures.h"
#include "screens/notices.h"
#include "services/auth_service.h"
#include "services/lang_service.h"
#include "services/marzban_service.h"
#include "services/payment_service.h"
#include "services/remote_config_service.h"
#include "theme/app_theme.h"
#include "widgets/card.h"
#include "widgets/material_icon.h"
#include "widgets/overlay.h"
#include "widgets/pill_button.h"
#include "widgets/snack_bar.h"
#include "widgets/spinner.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace kivo {

namespace {

// Chooses between the two UTF-8 literals; every text uses m_russian, which is read once in the
// constructor, so a later language change does not retext an open dialog.
QString pick(bool russian, const char *ru, const char *en)
{
    return QString::fromUtf8(russian ? ru : en);
}

QLabel *label(const QString &text, const QFont &font, const QColor &color, QWidget *parent)
{
    auto *l = new QLabel(text, parent);
    l->setFont(font);
    l->setAlignment(Qt::AlignCenter);
    l->setWordWrap(true);
    setTextColor(l, color);
    return l;
}

// Wraps syncUser(true) in a task of its own so that spawn can run it detached.
QCoro::Task<> syncAsPremium(MarzbanService *marzban)
{
    co_await marzban->syncUser(true);
}

} // namespace

PaymentDialog::PaymentDialog(const ScreenServices &services, Variant variant, QWidget *parent)
    : QWidget(parent), m_services(services), m_variant(variant), m_russian(isRussian(services.lang)), m_screen(parent)
{
    setObjectName(QStringLiteral("paymentDialog"));
    // The dark theme is taken whatever the app's mode, matching the palette forced below.
    const Theme theme = AppTheme::theme(true);
    // The dialog is dark in both modes.
    QPalette pal = palette();
    pal.setColor(QPalette::WindowText, Qt::white);
    pal.setColor(QPalette::Text, Qt::white);
    pal.setColor(QPalette::Highlight, QColor::fromRgb(Palette::primary));
    setPalette(pal);
    const QColor accent = QColor::fromRgb(Palette::primary);

    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(24, 24, 24, 16);
    col->setSpacing(12);
    col->addWidget(label(pick(m_russian, "Оплата по СБП", "SBP payment"), theme.font(TextRole::titleLarge), Qt::white,
                         this));
    auto *icon = new IconView(QStringLiteral("qr_code_scanner"), 56, this);
    icon->setColor(accent);
    col->addWidget(icon, 0, Qt::AlignHCenter);
    // The price as it stands when the dialog opens.
    auto *price = label(QString::number(services.remoteConfig.subscriptionPrice()) + QStringLiteral(" ₽"),
                        theme.font(TextRole::headlineMedium), accent, this);
    price->setObjectName(QStringLiteral("paymentPrice"));
    QFont bold = price->font();
    bold.setWeight(QFont::Bold);
    price->setFont(bold);
    col->addWidget(price);
    auto *note = label(pick(m_russian,
                            "После открытия ссылки приложение проверяет эту транзакцию каждые 2 секунды.",
                            "After opening the link, the app checks this transaction every 2 seconds."),
                       theme.font(TextRole::bodyMedium), QColor::fromRgb(Palette::secondaryText), this);
    note->setObjectName(QStringLiteral("paymentNote"));
    col->addWidget(note);
    m_progress = new Spinner(32, this);
    m_progress->setObjectName(QStringLiteral("paymentProgress"));
    m_progress->setColor(accent);
    col->addWidget(m_progress, 0, Qt::AlignHCenter);

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch(1);
    m_cancel = new PillButton(pick(m_russian, "ОТМЕНА", "CANCEL"), PillButton::Variant::text, this);
    m_cancel->setObjectName(QStringLiteral("paymentCancel"));
    m_cancel->setColor(QColor::fromRgb(Palette::secondaryText));
    buttons->addWidget(m_cancel);
    m_pay = new PillButton(pick(m_russian, "ОПЛАТИТЬ ПО СБП", "PAY WITH SBP"), PillButton::Variant::filled, this);
    m_pay->setObjectName(QStringLiteral("paymentPay"));
    m_pay->setColor(accent);
    buttons->addWidget(m_pay);
    col->addLayout(buttons);

    // Cancel goes through dismiss(), so both the overlay's close and a dialog without an overlay
    // end in the same onClosed().
    connect(m_cancel, &PillButton::clicked, this, &PaymentDialog::dismiss);
    connect(m_pay, &PillButton::clicked, this, &PaymentDialog::onPay);
    // Every change of the payment service re-derives the phase, so the spinner follows the
    // service's polling flag.
    connect(&m_services.payment, &PaymentService::changed, this, &PaymentDialog::refresh);
    refresh();
}

PaymentDialog::~PaymentDialog()
{
    // Torn down without closing (the window went): the poll belongs to this dialog.
    if (!m_closed)
        m_services.payment.stopAutoCheck();
}

Overlay *PaymentDialog::open(QWidget *screen, const ScreenServices &services, Variant variant)
{
    // Only the home variant refuses guests. The refusal shows a home-style error notice on the
    // screen's queue and returns null, as a screen without an overlay host also does.
    if (variant == Variant::home && services.auth.isGuest()) {
        showNotice(SnackBarQueue::of(screen),
                   pickText(services.lang, QStringLiteral("Для оплаты необходимо войти в аккаунт"),
                            QStringLiteral("Please sign in to make a payment")),
                   true, NoticeStyle::home);
        return nullptr;
    }
    OverlayHost *host = OverlayHost::of(screen);
    if (!host)
        return nullptr;
    // The dialog is created as a child of the screen; attaching to the Overlay happens in event()
    // once the dialog ends up beneath one.
    return host->showDialog(new PaymentDialog(services, variant, screen), false);
}

PaymentDialog::Phase PaymentDialog::phase() const
{
    // Creating outranks polling, and after close the service's polling flag is ignored, so a
    // closed dialog reads as ready.
    if (m_creating)
        return Phase::creating;
    if (!m_closed && m_services.payment.isPolling())
        return Phase::polling;
    return Phase::ready;
}

bool PaymentDialog::event(QEvent *event)
{
    // Walks up from the new parent to the nearest Overlay ancestor. Because m_overlay is set only
    // once, later parent changes neither attach again nor connect closed twice.
    if (event->type() == QEvent::ParentChange && !m_overlay) {
        for (QWidget *w = parentWidget(); w; w = w->parentWidget()) {
            if (auto *overlay = qobject_cast<Overlay *>(w)) {
                attachTo(overlay);
                break;
            }
        }
    }
    return QWidget::event(event);
}

void PaymentDialog::attachTo(Overlay *overlay)
{
    m_overlay = overlay;
    overlay->setDismissible(false);
    overlay->panel()->setFill(QColor::fromRgb(Palette::darkCard));
    connect(overlay, &Overlay::closed, this, &PaymentDialog::onClosed);
}

void PaymentDialog::dismiss()
{
    // Without an overlay there is nothing to close, so the closing bookkeeping runs directly.
    if (m_overlay)
        m_overlay->close();
    else
        onClosed();
}

void PaymentDialog::onClosed()
{
    // Both the overlay's close and dismiss() can reach here; the guard stops the poll only once.
    if (m_closed)
        return;
    m_closed = true;
    m_services.payment.stopAutoCheck();
    refresh();
}

void PaymentDialog::refresh()
{
    const Phase now = phase();
    m_progress->setVisible(now == Phase::polling);
    // Disabled from the tap until the creation answers, so that one tap makes one payment.
    m_pay->setBusy(now == Phase::creating);
    // A ready but closed dialog keeps the button disabled, so it cannot start a payment.
    m_pay->setEnabled(now == Phase::ready && !m_closed);
}

void PaymentDialog::onPay()
{
    // Guards against double taps: m_creating is set before any wait, so a second click sees the
    // creating phase and returns.
    if (phase() != Phase::ready || m_closed)
        return;
    m_creating = true;
    refresh();
    // Everything the task needs is captured by value or as a QPointer, because the dialog may be
    // destroyed while the payment is being created.
    const QPointer<PaymentDialog> self(this);
    const ScreenServices services = m_services;
    const Variant variant = m_variant;
    const QPointer<QWidget> screen = m_screen;
    // The queue is looked up now, while the dialog is still inside its widget tree.
    const QPointer<SnackBarQueue> queue = SnackBarQueue::of(this);
    const bool russian = m_russian;
    spawn(&m_services.payment,
          [self, services, variant, screen, queue, russian] { return pay(self, services, variant, screen, queue, russian); },
          QStringLiteral("PaymentDialog: pay failed"));
}

QCoro::Task<> PaymentDialog::pay(QPointer<PaymentDialog> self, ScreenServices services, Variant variant,
                                 QPointer<QWidget> screen, QPointer<SnackBarQueue> queue, bool russian)
{
    PaymentService &payments = services.payment;
    try {
        const PlategaPayment payment = co_await payments.createSbpPayment();
        // Closed while it was being created: the user has left; open no page, start no poll.
        if (!self || self->m_closed) {
            if (self)
                self->m_creating = false;
            co_return;
        }
        // The result of launchUrl is ignored, so a refused address still starts the check.
        launchUrl(payment.url);
        self->m_creating = false;
        // The callback carries the same captures. Unpaid answers are ignored, and a paid one
        // starts finishPaid as its own task.
        payments.startAutoCheck(payment.transactionId, [self, services, variant, screen, queue, russian](bool paid) {
            if (!paid)
                return;
            spawn(&services.payment,
                  [self, services, variant, screen, queue, russian] {
                      return finishPaid(self, services, variant, screen, queue, russian);
                  },
                  QStringLiteral("PaymentDialog: paid"));
        });
        self->refresh();
    } catch (const std::exception &) {
        if (self) {
            self->m_creating = false;
            self->refresh();
        }
        // Home variant: the user is told as long as the screen exists, even if the dialog has
        // closed. Other variant: only while the dialog is still open.
        const bool show = variant == Variant::home ? !screen.isNull() : (self && !self->m_closed);
        if (show)
            showNotice(queue, pick(russian, "Не удалось создать платёж.", "Unable to create payment."), true,
                       variant == Variant::home ? NoticeStyle::home : NoticeStyle::plain);
    }
}

QCoro::Task<> PaymentDialog::finishPaid(QPointer<PaymentDialog> self, ScreenServices services, Variant variant,
                                        QPointer<QWidget> screen, QPointer<SnackBarQueue> queue, bool russian)
{
    // Returns if the dialog is gone or closed, or if the home variant's screen is gone, so a paid
    // answer after Cancel changes nothing here.
    if (!self || self->m_closed || (variant == Variant::home && !screen))
        co_return;
    // The dialog is closed first, which leads to onClosed() stopping the check before the sync and
    // the reload run.
    self->dismiss();
    MarzbanService *marzban = &services.marzban;
    // The sync runs detached and is not awaited; only the profile reload is waited on.
    spawn(marzban, [marzban] { return syncAsPremium(marzban); }, QStringLiteral("MarzbanService: syncUser failed"));
    // The profile now says premium: read it before telling the user, so that the screens
    // stop offering premium at once.
    co_await services.auth.reloadUser();
    // The screen may have gone during the reload; showNotice itself does nothing when the queue
    // pointer is null.
    if (variant == Variant::home && !screen)
        co_return;
    showNotice(queue, pick(russian, "Оплата прошла успешно!", "Payment successful!"), false,
               variant == Variant::home ? NoticeStyle::home : NoticeStyle::plain);
}

} // namespace kivo

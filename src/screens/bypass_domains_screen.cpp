/*
 * Shows the provider's bypass list as one card per domain and lets the user add or remove entries.
 * Adding goes from the button or Return through addDomain, which trims the text and starts the add
 * coroutine. Removing starts the provider's removal from the card's own button. Neither path
 * touches the cards directly: refresh rebuilds them from the provider's list whenever the provider
 * or the language service reports a change, so the screen shows only what the provider holds. The
 * scrolling list and the empty notice take turns depending on whether that list is empty.
 */
#include "screens/bypass_domains_screen.h"

#include "core/async.h"
#include "core/failures.h"
#include "core/log.h"
#include "services/lang_service.h"
#include "services/vpn_provider.h"
#include "theme/app_theme.h"
#include "widgets/card.h"
#include "widgets/elided_label.h"
#include "widgets/pill_button.h"
#include "widgets/scroll_view.h"
#include "widgets/snack_bar.h"
#include "widgets/text_field.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace kivo {

BypassDomainsScreen::BypassDomainsScreen(const ScreenServices &services, QWidget *parent)
    : Page(parent), m_services(services)
{
    setObjectName(QStringLiteral("bypassDomainsScreen"));
    const Theme theme = AppTheme::theme(true);
    // This layout is added to the page body only at the end, after all its rows are filled.
    auto *page = new QVBoxLayout;
    page->setContentsMargins(20, 4, 20, 16);
    page->setSpacing(16);

    m_explanation = new QLabel(this);
    m_explanation->setObjectName(QStringLiteral("bypassExplanation"));
    m_explanation->setWordWrap(true);
    m_explanation->setFont(theme.font(TextRole::bodyMedium));
    QPalette grey = m_explanation->palette();
    grey.setColor(QPalette::WindowText, QColor::fromRgb(Palette::secondaryText));
    m_explanation->setPalette(grey);
    page->addWidget(m_explanation);

    auto *inputRow = new QHBoxLayout;
    inputRow->setSpacing(10);
    m_input = new TextField(QString(), this);
    m_input->edit()->setObjectName(QStringLiteral("domainInput"));
    m_input->setHint(QStringLiteral("example.com"));
    inputRow->addWidget(m_input, 1);
    m_add = new PillButton(QString(), PillButton::Variant::filled, this);
    m_add->setObjectName(QStringLiteral("addDomainButton"));
    m_add->setIconName(QStringLiteral("add"));
    // The add button is square, kHeight on both sides, and shows only its icon.
    m_add->setFixedSize(PillButton::kHeight, PillButton::kHeight);
    inputRow->addWidget(m_add);
    page->addLayout(inputRow);

    m_scroll = new ScrollView(this);
    m_scroll->setObjectName(QStringLiteral("domainList"));
    auto *listWidget = new QWidget;
    m_list = new QVBoxLayout(listWidget);
    m_list->setContentsMargins(0, 0, 0, 0);
    m_list->setSpacing(10);
    // The trailing stretch keeps the cards packed at the top. Because refresh inserts cards at
    // indexes 0 to n-1, the stretch always stays last.
    m_list->addStretch(1);
    m_scroll->setWidget(listWidget);
    page->addWidget(m_scroll, 1);

    m_empty = new QLabel(this);
    m_empty->setObjectName(QStringLiteral("emptyList"));
    m_empty->setAlignment(Qt::AlignCenter);
    m_empty->setFont(theme.font(TextRole::bodyLarge));
    QPalette muted = m_empty->palette();
    muted.setColor(QPalette::WindowText, QColor::fromRgb(Palette::muted));
    m_empty->setPalette(muted);
    page->addWidget(m_empty, 1);
    body()->addLayout(page);

    connect(m_add, &PillButton::clicked, this, &BypassDomainsScreen::addDomain);
    connect(m_input->edit(), &QLineEdit::returnPressed, this, &BypassDomainsScreen::addDomain);
    // Both signals lead to refresh. A list change reconciles the cards, and a language change
    // re-sets the texts, which refresh also does.
    connect(&m_services.vpn, &VpnProvider::changed, this, &BypassDomainsScreen::refresh);
    connect(&m_services.lang, &LangService::changed, this, &BypassDomainsScreen::refresh);
    // Called once here so the screen is filled before any signal arrives.
    refresh();
}

Card *BypassDomainsScreen::makeCard(const QString &domain)
{
    // The card is parented to the scroll's inner widget. refresh places it in m_list and deletes
    // it once its domain leaves the provider's list.
    auto *card = new Card(m_scroll->widget());
    card->setObjectName(QStringLiteral("domainCard"));
    card->setProperty("domain", domain);
    auto *h = new QHBoxLayout(card);
    h->setContentsMargins(18, 6, 6, 6);
    auto *name = new ElidedLabel(domain, card);
    name->setObjectName(QStringLiteral("domainName"));
    name->setFont(AppTheme::theme(true).font(TextRole::bodyLarge));
    h->addWidget(name, 1);
    auto *remove = new PillButton(QString(), PillButton::Variant::text, card);
    remove->setObjectName(QStringLiteral("removeDomainButton"));
    remove->setIconName(QStringLiteral("delete_outline"));
    remove->setColor(QColor::fromRgb(Palette::red));
    remove->setFixedSize(PillButton::kHeight, PillButton::kHeight);
    h->addWidget(remove);
    VpnProvider *vpn = &m_services.vpn;
    // Only the provider and the domain are captured, never the card. When the removal succeeds,
    // the provider's changed signal leads refresh to delete this very card, so the task must not
    // depend on it.
    connect(remove, &PillButton::clicked, this, [vpn, domain] {
        spawn(vpn, [vpn, domain] { return vpn->removeBypassDomain(domain); },
              QStringLiteral("BypassDomainsScreen: removing a domain failed"));
    });
    return card;
}

void BypassDomainsScreen::refresh()
{
    const LangService &l = m_services.lang;
    // Every text is chosen again on each call, so a language change alone is enough to re-label
    // the whole screen.
    setTitle(pickText(l, QStringLiteral("Исключения сайтов"), QStringLiteral("Website Bypass")));
    m_explanation->setText(pickText(l, QStringLiteral("Трафик на эти сайты будет идти напрямую, без использования VPN."),
                                    QStringLiteral("Traffic to these websites will go directly, without using VPN.")));
    m_empty->setText(pickText(l, QStringLiteral("Список пуст"), QStringLiteral("List is empty")));

    // Cards are kept per domain, so that a removal leaves the others as they are.
    const QStringList domains = m_services.vpn.bypassDomains();
    // First pass: cards whose domain the provider no longer lists are deleted and dropped from the
    // map. Deleting the widget also takes it out of m_list.
    for (auto it = m_cards.begin(); it != m_cards.end();) {
        if (!domains.contains(it.key())) {
            delete it.value();
            it = m_cards.erase(it);
        } else {
            ++it;
        }
    }
    // Second pass follows the provider's order, making any missing card and moving any card found
    // at the wrong index. Example: [a, b, c] becomes [a, c]. The first pass deletes b's card, so
    // c's card is already at index 1 and nothing moves.
    for (int i = 0; i < domains.size(); ++i) {
        Card *card = m_cards.value(domains[i]);
        if (!card) {
            card = makeCard(domains[i]);
            m_cards.insert(domains[i], card);
        }
        // A freshly made card is not in the layout yet, so indexOf gives -1. That differs from i,
        // and the card is inserted at i.
        if (m_list->indexOf(card) != i) {
            m_list->removeWidget(card);
            m_list->insertWidget(i, card);
        }
    }
    // An empty list hides the scroll area and shows the "List is empty" label in its place.
    m_scroll->setVisible(!domains.isEmpty());
    m_empty->setVisible(domains.isEmpty());
}

void BypassDomainsScreen::addDomain()
{
    // Only surrounding blanks are removed. Blanks or separators inside the text go to the provider
    // unchanged, and the provider may refuse them, as handled in add.
    const QString text = m_input->text().trimmed();
    if (text.isEmpty())
        return;
    // The field is not cleared here. add clears it only after the provider has stored the entry.
    spawn(this, [this, text] { return add(text); }, QStringLiteral("BypassDomainsScreen: adding a domain failed"));
}

QCoro::Task<> BypassDomainsScreen::add(QString text)
{
    enum class Outcome { added, refused, notStored } outcome = Outcome::added;
    try {
        // Any exception from the provider's add is caught below and turned into an outcome, so
        // none escapes this coroutine.
        co_await owned(this, m_services.vpn.addBypassDomain(text));
    } catch (const std::exception &e) {
        const auto *app = dynamic_cast<const AppException *>(&e);
        // Only an AppException whose message equals kBypassEntryRefused counts as refused. Every
        // other failure, including other AppExceptions, counts as not stored and is logged with
        // its text.
        outcome = app && app->message() == VpnProvider::kBypassEntryRefused ? Outcome::refused : Outcome::notStored;
        if (outcome == Outcome::notStored)
            Log::line(QStringLiteral("BypassDomainsScreen: the list was not stored: ") + errorText(e));
    }
    // A missing snack bar only skips the notices. Clearing the field after a successful add still
    // happens.
    SnackBarQueue *bar = SnackBarQueue::of(this);
    if (outcome == Outcome::refused) {
        // A separator or a blank inside: the text stays to be mended.
        if (bar)
            bar->show(pickText(m_services.lang, QStringLiteral("Введите один домен, без пробелов, «,» и «;»."),
                               QStringLiteral("Enter one domain, without spaces, \",\" or \";\".")),
                      SnackKind::error, kNoticeMs);
        co_return;
    }
    if (outcome == Outcome::notStored) {
        // The list shows only what is stored; the text stays for another try.
        if (bar)
            bar->show(pickText(m_services.lang, QStringLiteral("Не удалось сохранить список исключений."),
                               QStringLiteral("Unable to save the bypass list.")),
                      SnackKind::error, kNoticeMs);
        co_return;
    }
    // The field is cleared only if it still holds the text that was added. If the user typed
    // something else while the add was pending, the new text is kept.
    if (m_input->text().trimmed() == text)
        m_input->edit()->clear();
    if (!bar)
        co_return;
    // The success notice stays up for kNoticeMs, 4000 ms, the same time as both error notices.
    bar->show(QStringLiteral("Сайт добавлен в список исключений. Переподключитесь, чтобы применить изменения."),
              SnackKind::info, kNoticeMs);
}

} // namespace kivo

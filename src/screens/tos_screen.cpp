/*
 * Shows the terms-of-service page: an update line, an orange warning card, then the agreement's
 * entries from a static table, each rendered as a plain section or as a red caution card. build
 * reads the language, sets the page title and fills a new column inside one scroll view, created
 * on the first call and reused after that. build runs from the constructor and again on each
 * language change. The helpers section, warningBox and cautionBox return parentless widgets that
 * the column's layout adopts. wrapped makes the word-wrapped labels they all use.
 */
#include "screens/tos_screen.h"

#include "services/lang_service.h"
#include "theme/app_theme.h"
#include "widgets/card.h"
#include "widgets/material_icon.h"
#include "widgets/scroll_view.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace kivo {

namespace {

// caution chooses a red caution card over a plain section. Every string is UTF-8 and is decoded
// with QString::fromUtf8 in build.
struct Entry {
    bool caution;
    const char *ruHeading;
    const char *enHeading;
    const char *ruBody;
    const char *enBody;
};

// The agreement's text, in its order: numbered sections with two caution boxes among them.
const Entry kEntries[] = {
    {false, "1. Общие положения", "1. General Provisions",
     "Настоящее соглашение регулирует отношения между администрацией сервиса Kivo VPN и пользователем. Используя "
     "сервис, вы принимаете все его условия. Если вы не согласны хотя бы с одним пунктом, немедленно прекратите "
     "пользоваться сервисом.",
     "This agreement governs the relationship between the administration of the Kivo VPN service and the user. By "
     "using the service you accept all of its terms. If you disagree with any point, stop using the service at once."},
    {false, "2. Описание сервиса", "2. Service Description",
     "Kivo VPN — утилита, которая меняет IP-адрес, шифрует соединение и помогает защитить конфиденциальность. "
     "Сервис предоставляется «как есть», без каких-либо гарантий работоспособности или пригодности для конкретной "
     "цели.",
     "Kivo VPN is a utility that changes your IP address, encrypts your connection and helps protect your privacy. "
     "The service is provided \"as is\", without any warranty of operation or fitness for a particular purpose."},
    {true, "Ограничение ответственности Администрации", "Limitation of Liability",
     "Администрация не несёт ответственности за действия пользователей в сети Интернет. Сервис — техническое "
     "средство, которое не может контролировать действия пользователей и не влияет на них; вся ответственность за "
     "них лежит на пользователе.",
     "The administration is not responsible for users' actions on the Internet. The service is a technical tool that "
     "can neither control nor influence what users do; the responsibility for it lies wholly with the user."},
    {false, "3. Использование сервиса", "3. Service Usage",
     "Используя сервис, пользователь подтверждает, что ему исполнилось 18 лет, что он использует сервис только в "
     "законных целях, не нарушает законодательство и ознакомился с настоящим соглашением.",
     "By using the service the user confirms being 18 years of age or older, using the service for lawful purposes "
     "only, not breaking the law, and having read this agreement."},
    {false, "4. Запрещённые действия", "4. Prohibited Actions",
     "Запрещены любая незаконная деятельность, распространение вредоносного ПО, DDoS-атаки, несанкционированный "
     "доступ к чужим системам, нарушение авторских прав, рассылка спама, фишинг, мошенничество, а также нарушение "
     "законодательства Российской Федерации, Европейского союза и норм международного права.",
     "Forbidden are any illegal activity, spreading malware, DDoS attacks, unauthorised access to other systems, "
     "infringing copyright, spam, phishing, fraud, and breaking the laws of the Russian Federation, the European "
     "Union or international law."},
    {true, "Ответственность за нарушения", "Liability for Violations",
     "За любое нарушение ответственность несёт только пользователь. Администрация вправе в любой момент прекратить "
     "предоставление сервиса без объяснения причин.",
     "The user alone is responsible for any violation. The administration may stop providing the service at any "
     "time without giving reasons."},
    {false, "5. Ограничение ответственности", "5. Limitation of Liability",
     "Администрация не несёт ответственности за прямой или косвенный ущерб, потерю данных или прибыли, действия "
     "третьих лиц и перерывы в работе сервиса.",
     "The administration is not liable for direct or indirect damages, loss of data or profit, actions of third "
     "parties, or interruptions of the service."},
    {false, "6. Конфиденциальность", "6. Privacy",
     "Сервис собирает данные для входа (адрес электронной почты и хеш пароля) и техническую информацию. Сервис не "
     "собирает историю действий, посещённые сайты, передаваемые данные и реальные IP-адреса.",
     "The service collects sign-in data (your e-mail address and a hash of your password) and technical "
     "information. It does not collect activity history, visited sites, transmitted data or real IP addresses."},
    {false, "7. Прекращение услуг", "7. Termination of Services",
     "Администрация вправе в любой момент и без уведомления прекратить оказание услуг, заблокировать доступ или "
     "удалить учётную запись.",
     "The administration may end the service, block access or delete an account at any time without notice."},
    {false, "8. Изменения соглашения", "8. Agreement Changes",
     "Администрация вправе изменять настоящее соглашение. Продолжение использования сервиса означает согласие с "
     "новой редакцией.",
     "The administration may change this agreement. Continued use of the service means acceptance of the new "
     "version."},
};

QLabel *wrapped(const QString &text, const QFont &font, const QColor &color, QWidget *parent, qreal lineHeight = 0)
{
    auto *l = new QLabel(parent);
    l->setWordWrap(true);
    l->setFont(font);
    l->setTextFormat(lineHeight > 0 ? Qt::RichText : Qt::PlainText);
    if (lineHeight > 0)
        l->setText(QStringLiteral("<div style=\"line-height:%1%\">%2</div>").arg(int(lineHeight * 100)).arg(text.toHtmlEscaped()));
    else
        l->setText(text);
    setTextColor(l, color);
    return l;
}

// alpha is on the 0–255 scale. The 26 and 128 used below come to about 10% and 50% opacity.
QColor tinted(QRgb rgb, int alpha)
{
    QColor c = QColor::fromRgb(rgb);
    c.setAlpha(alpha);
    return c;
}

} // namespace

TosScreen::TosScreen(const ScreenServices &services, QWidget *parent) : Page(parent), m_services(services)
{
    setObjectName(QStringLiteral("tosScreen"));
    // Each language change rebuilds the whole column in the new language.
    connect(&m_services.lang, &LangService::changed, this, &TosScreen::build);
    build();
}

QWidget *TosScreen::section(const QString &heading, const QString &body)
{
    const Theme t = AppTheme::theme(true);
    // Parentless, like the other helpers' results. Adding it to the column's layout reparents it
    // into the column.
    auto *w = new QWidget;
    w->setObjectName(QStringLiteral("tosSection"));
    auto *l = new QVBoxLayout(w);
    // A bottom margin of 20 spaces the sections apart, since the column's own spacing is 0.
    l->setContentsMargins(0, 0, 0, 20);
    l->setSpacing(8);
    QFont hf = t.font(TextRole::titleMedium);
    hf.setWeight(QFont::Bold);
    l->addWidget(wrapped(heading, hf, QColor::fromRgb(Palette::primary), w));
    // The body uses a line height of 1.5, which makes wrapped its label rich text.
    l->addWidget(wrapped(body, t.font(TextRole::bodyMedium), QColor::fromRgb(Palette::secondaryText), w, 1.5));
    return w;
}

QWidget *TosScreen::warningBox(bool russian)
{
    const Theme t = AppTheme::theme(true);
    auto *box = new Card;
    box->setObjectName(QStringLiteral("tosWarning"));
    box->setRadius(12);
    box->setFill(tinted(Palette::orange, 26));
    box->setBorder(tinted(Palette::orange, 128));
    auto *l = new QHBoxLayout(box);
    l->setContentsMargins(16, 14, 16, 14);
    l->setSpacing(12);
    auto *icon = new IconView(QStringLiteral("warning_amber"), 24, box);
    icon->setColor(QColor::fromRgb(Palette::orange));
    // AlignTop keeps the icon level with the first line when the text wraps onto several lines.
    l->addWidget(icon, 0, Qt::AlignTop);
    QFont f = t.font(TextRole::bodyMedium);
    f.setWeight(QFont::DemiBold);
    l->addWidget(wrapped(russian ? QStringLiteral("Kivo VPN — это утилита для смены IP-адреса. Сервис не предназначен "
                                                  "для незаконной деятельности.")
                                 : QStringLiteral("Kivo VPN is a utility for changing IP addresses. The service is not "
                                                  "intended for illegal activities."),
                         f, QColor::fromRgb(Palette::orange), box),
                 1);
    return box;
}

QWidget *TosScreen::cautionBox(const QString &heading, const QString &body)
{
    const Theme t = AppTheme::theme(true);
    // The outer widget only adds the same 20 px bottom gap as a section. The card alone would sit
    // flush against the next entry.
    auto *outer = new QWidget;
    auto *ol = new QVBoxLayout(outer);
    ol->setContentsMargins(0, 0, 0, 20);
    auto *box = new Card(outer);
    box->setObjectName(QStringLiteral("tosCaution"));
    box->setRadius(12);
    box->setFill(tinted(Palette::red, 26));
    box->setBorder(tinted(Palette::red, 128));
    auto *l = new QVBoxLayout(box);
    l->setContentsMargins(16, 14, 16, 14);
    l->setSpacing(8);
    QFont hf = t.font(TextRole::titleSmall);
    hf.setWeight(QFont::Bold);
    l->addWidget(wrapped(heading, hf, QColor::fromRgb(Palette::red), box));
    l->addWidget(wrapped(body, t.font(TextRole::bodyMedium), QColor::fromRgb(Palette::secondaryText), box, 1.5));
    ol->addWidget(box);
    return outer;
}

void TosScreen::build()
{
    // The page is only text: a language change builds the column anew, keeping the scroll place.
    const bool ru = isRussian(m_services.lang);
    setTitle(ru ? QStringLiteral("Пользовательское соглашение") : QStringLiteral("Terms of Service"));

    auto *scroll = findChild<QScrollArea *>(QStringLiteral("tosScroll"));
    // Stays 0 on the first build, so the page opens at the top.
    int scrolled = 0;
    // The scroll view is found by its object name, so only the first call creates it. Later calls
    // reuse it and save its position.
    if (!scroll) {
        scroll = new ScrollView(this);
        scroll->setObjectName(QStringLiteral("tosScroll"));
        body()->addWidget(scroll);
    } else {
        scrolled = scroll->verticalScrollBar()->value();
    }

    // A new column on each build. The old one is dropped when setWidget replaces it below.
    auto *column = new QWidget;
    column->setObjectName(QStringLiteral("tosColumn"));
    column->setAutoFillBackground(false);
    auto *l = new QVBoxLayout(column);
    l->setContentsMargins(20, 8, 20, 48);
    l->setSpacing(0);
    const Theme t = AppTheme::theme(true);
    QLabel *date = wrapped(ru ? QStringLiteral("Последнее обновление: 22 марта 2026")
                              : QStringLiteral("Last updated: March 22, 2026"),
                           t.font(TextRole::bodySmall), QColor::fromRgb(Palette::muted), column);
    // The object name identifies the update line among the column's labels.
    date->setObjectName(QStringLiteral("tosDate"));
    l->addWidget(date);
    l->addSpacing(16);
    l->addWidget(warningBox(ru));
    l->addSpacing(24);
    // Entries are added in table order, with caution cards wherever the table marks them.
    for (const Entry &e : kEntries) {
        const QString heading = QString::fromUtf8(ru ? e.ruHeading : e.enHeading);
        const QString text = QString::fromUtf8(ru ? e.ruBody : e.enBody);
        l->addWidget(e.caution ? cautionBox(heading, text) : section(heading, text));
    }
    l->addStretch(1);
    scroll->setWidget(column); // deletes the previous column
    // m_column always points at the column currently shown.
    m_column = column;
    // The saved position is applied only after setWidget, so it applies to the new column.
    scroll->verticalScrollBar()->setValue(scrolled);
}

} // namespace kivo

/*
 * Builds a bottom sheet whose card holds a star badge, a fixed Russian title and text, the
 * TELEGRAM and site buttons sharing one row, and a "later" text button, each button re-emitted as
 * one of the sheet's signals. The card is not in a layout. place() sets its geometry from the
 * sheet's size and the animated m_slide, and it runs on every resize and every animation frame.
 * The slide starts on the first show only.
 */
#include "screens/promotion_sheet.h"

#include "theme/app_theme.h"
#include "widgets/card.h"
#include "widgets/material_icon.h"
#include "widgets/pill_button.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace kivo {

namespace {

// A star in a round purple badge.
class StarBadge : public QWidget {
public:
    // Fixed at 64 px square, so the full-rect ellipse is a circle and the 34 px star glyph is
    // centred inside it.
    explicit StarBadge(QWidget *parent) : QWidget(parent) { setFixedSize(64, 64); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QColor fill = QColor::fromRgb(Palette::primary);
        // A 20 % opaque primary fill behind the star.
        fill.setAlphaF(0.2f);
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        p.drawEllipse(rect());
        p.setFont(MaterialIcons::font(34));
        p.setPen(QColor::fromRgb(Palette::primary));
        p.drawText(rect(), Qt::AlignCenter, MaterialIcons::glyph(QStringLiteral("star")));
    }
};

QLabel *centred(const QString &text, const QFont &font, QWidget *parent)
{
    auto *l = new QLabel(text, parent);
    l->setFont(font);
    l->setAlignment(Qt::AlignCenter);
    l->setWordWrap(true);
    return l;
}

} // namespace

PromotionSheet::PromotionSheet(QWidget *parent) : QWidget(parent), m_card(new Card(this)), m_anim(this)
{
    setObjectName(QStringLiteral("promotionSheet"));
    const Theme theme = AppTheme::theme(true);
    m_card->setObjectName(QStringLiteral("promotionCard"));
    m_card->setRadius(24);
    QColor border = QColor::fromRgb(Palette::primary);
    border.setAlphaF(0.3f);
    m_card->setBorder(border);

    auto *col = new QVBoxLayout(m_card);
    col->setContentsMargins(24, 24, 24, 12);
    col->setSpacing(12);
    col->addWidget(new StarBadge(m_card), 0, Qt::AlignHCenter);
    QFont titleFont = theme.font(TextRole::titleLarge);
    titleFont.setWeight(QFont::Bold);
    auto *title = centred(QStringLiteral("У нас появился сайт!"), titleFont, m_card);
    title->setObjectName(QStringLiteral("promotionTitle"));
    col->addWidget(title);
    auto *text = centred(QStringLiteral("И не забывайте про наш Telegram канал, чтобы получать важные обновления."),
                         theme.font(TextRole::bodyMedium), m_card);
    QPalette muted = text->palette();
    muted.setColor(QPalette::WindowText, QColor::fromRgb(Palette::secondaryText));
    text->setPalette(muted);
    col->addWidget(text);
    auto *row = new QHBoxLayout;
    row->setSpacing(12);
    auto *telegram = new PillButton(QStringLiteral("TELEGRAM"), PillButton::Variant::filled, m_card);
    telegram->setObjectName(QStringLiteral("promotionTelegram"));
    telegram->setColor(QColor::fromRgb(0xFF24A1DE));
    auto *site = new PillButton(QStringLiteral("НАШ САЙТ"), PillButton::Variant::filled, m_card);
    site->setObjectName(QStringLiteral("promotionWebsite"));
    site->setColor(QColor::fromRgb(Palette::primary));
    // Both buttons expand with stretch 1, so they split the row's width equally.
    for (PillButton *b : {telegram, site}) {
        b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        row->addWidget(b, 1);
    }
    col->addSpacing(4);
    col->addLayout(row);
    auto *later = new PillButton(QStringLiteral("Позже"), PillButton::Variant::text, m_card);
    later->setObjectName(QStringLiteral("promotionLater"));
    later->setColor(QColor::fromRgb(Palette::secondaryText));
    col->addWidget(later, 0, Qt::AlignHCenter);

    connect(telegram, &PillButton::clicked, this, &PromotionSheet::telegramChosen);
    connect(site, &PillButton::clicked, this, &PromotionSheet::websiteChosen);
    connect(later, &PillButton::clicked, this, &PromotionSheet::laterChosen);
    // Each animation frame stores the progress and moves the card. No layout is involved.
    m_anim.setOnFrame([this](double v) {
        m_slide = v;
        place();
    });
}

// The card's hint plus the margin on each side, so a 300×260 card asks for 332×292.
QSize PromotionSheet::sizeHint() const
{
    const QSize card = m_card->sizeHint();
    return {card.width() + 2 * kMargin, card.height() + 2 * kMargin};
}

void PromotionSheet::showEvent(QShowEvent *)
{
    // Guards against a later show replaying the slide.
    if (m_started)
        return;
    m_started = true;
    m_anim.start(kSlideMs, Easing::easeOut);
}

void PromotionSheet::resizeEvent(QResizeEvent *)
{
    place();
}

void PromotionSheet::place()
{
    const int w = width() - 2 * kMargin;
    // Uses heightForWidth when it gives a positive height, so wrapping text sets the card's height
    // at the actual width. Otherwise it falls back to the size hint.
    const int h = m_card->heightForWidth(w) > 0 ? m_card->heightForWidth(w) : m_card->sizeHint().height();
    // For a 600 px sheet and a 300 px card, slide 1 puts the top at 600 − 16 − 300 = 284 (bottom
    // 16 px above the sheet's edge), slide 0 at 584 and slide 0.5 at 434.
    const int y = height() - kMargin - h + int((1 - m_slide) * h);
    m_card->setGeometry(kMargin, y, w, h);
}

} // namespace kivo

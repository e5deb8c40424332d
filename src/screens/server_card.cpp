/*
 * Draws the home screen's clickable card for the current server: a tinted square tile with a
 * server icon, a small caption over the server's name, and a trailing chevron, all in one row. The
 * card paints its own rounded surface, the tile's tint and the press or focus highlight. The
 * connected flag picks the accent used for the icon, the tile tint and the border. setConnected
 * and palette changes both go through updateColors, which recolours the child views and schedules
 * a repaint.
 */
#include "screens/server_card.h"

#include "theme/app_theme.h"
#include "widgets/card.h"
#include "widgets/elided_label.h"
#include "widgets/material_icon.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace kivo {

namespace {
// Side of the square tile in pixels. The icon of kIcon pixels is centred in it: with 44 and 24 it
// sits (44 − 24) / 2 = 10 pixels in on both axes.
constexpr int kTile = 44;
constexpr int kIcon = 24;

} // namespace

ServerCard::ServerCard(QWidget *parent) : QAbstractButton(parent)
{
    setObjectName(QStringLiteral("serverCard"));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    const Theme theme = AppTheme::theme(true);

    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(16, 14, 16, 14);
    row->setSpacing(14);
    m_tile = new QWidget(this);
    m_tile->setFixedSize(kTile, kTile);
    // The tile ignores the mouse, so a press on it reaches the card and counts as a button press.
    m_tile->setAttribute(Qt::WA_TransparentForMouseEvents);
    // The icon is a child of the tile, so the move below is relative to the tile, not to the card.
    m_icon = new IconView(QStringLiteral("dns"), kIcon, m_tile);
    m_icon->move((kTile - kIcon) / 2, (kTile - kIcon) / 2);
    row->addWidget(m_tile);

    auto *texts = new QVBoxLayout;
    texts->setSpacing(3);
    // English whatever the language.
    m_label = new ElidedLabel(QStringLiteral("CURRENT SERVER"), this);
    m_label->setObjectName(QStringLiteral("serverCardLabel"));
    QFont small = theme.font(TextRole::labelSmall);
    small.setLetterSpacing(QFont::AbsoluteSpacing, 1.2);
    m_label->setFont(small);
    texts->addWidget(m_label);
    m_name = new ElidedLabel(QString(), this);
    m_name->setObjectName(QStringLiteral("serverName"));
    QFont medium = theme.font(TextRole::titleMedium);
    medium.setWeight(QFont::Medium);
    m_name->setFont(medium);
    texts->addWidget(m_name);
    // Stretch 1 gives the text column all spare width and pushes the chevron to the right edge.
    row->addLayout(texts, 1);

    m_chevron = new IconView(QStringLiteral("keyboard_arrow_down"), 24, this);
    m_chevron->setObjectName(QStringLiteral("serverCardChevron"));
    m_chevron->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(m_chevron);
    // Must run after every child exists, because updateColors dereferences m_icon, m_label and
    // m_chevron.
    updateColors();
}

void ServerCard::setName(const QString &name) { m_name->setText(name); }
QString ServerCard::name() const { return m_name->text(); }

void ServerCard::setConnected(bool connected)
{
    // An unchanged flag skips the recolour and the repaint.
    if (m_connected == connected)
        return;
    m_connected = connected;
    updateColors();
}

QColor ServerCard::accent() const
{
    return QColor::fromRgb(m_connected ? Palette::green : Palette::primary);
}

void ServerCard::updateColors()
{
    // paintEvent reads accent() again for the tile's tint, so the update() below is needed to
    // repaint it.
    m_icon->setColor(accent());
    // The theme's small body text at half opacity.
    m_label->setColor(withOpacity(palette().color(QPalette::WindowText), 0.5));
    m_chevron->setColor(palette().color(QPalette::PlaceholderText));
    update();
}

QColor ServerCard::border() const
{
    // Connected gives green at 45% opacity; otherwise the palette's Mid colour at 50%.
    return m_connected ? withOpacity(QColor::fromRgb(Palette::green), 0.45) : withOpacity(palette().color(QPalette::Mid), 0.5);
}

void ServerCard::changeEvent(QEvent *event)
{
    // The label and chevron keep copies of palette colours, so they are re-read whenever the
    // palette changes.
    if (event->type() == QEvent::PaletteChange)
        updateColors();
    QAbstractButton::changeEvent(event);
}

void ServerCard::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    // The surface is painted first so the tile tint and the highlight land on top of it.
    Card::paintSurface(p, QRectF(rect()), Theme::cardRadius, Card::Corners::all,
                       palette().color(QPalette::AlternateBase), border(), 1);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(withOpacity(accent(), 0.15));
    // m_tile is a direct child, so its geometry is already in card coordinates.
    p.drawRoundedRect(QRectF(m_tile->geometry()), 12, 12);
    // A press draws a stronger overlay (10%) than keyboard focus alone (5%).
    if (isDown() || hasFocus()) {
        // The touch highlight, inside the card's rounded corners.
        QPainterPath clip;
        clip.addRoundedRect(QRectF(rect()), Theme::cardRadius, Theme::cardRadius);
        p.setClipPath(clip);
        p.setBrush(withOpacity(palette().color(QPalette::WindowText), isDown() ? 0.10 : 0.05));
        p.drawRect(rect());
    }
}

} // namespace kivo

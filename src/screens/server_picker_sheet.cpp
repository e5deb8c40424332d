/*
 * Builds the server picker: a header with a grip and a title over a scrolling list of ServerRow
 * buttons, one for each panel config the panel service returns at construction. Each row shows a
 * lock or server icon, the name with an optional premium tag, a coloured load dot with text, and a
 * trailing check or arrow. The sheet forwards each row's click as rowChosen with the row's index
 * and locked flag. refresh, run at start and on each change signal of the panel service, marks the
 * row whose panel owns the current link and updates every load. linkForRow and rowForLink convert
 * between row indices and positions in the user's joined link list.
 */
#include "screens/server_picker_sheet.h"

#include "screens/screen_services.h"
#include "services/lang_service.h"
#include "services/marzban_service.h"
#include "services/vpn_provider.h"
#include "theme/app_theme.h"
#include "widgets/elided_label.h"
#include "widgets/material_icon.h"
#include "widgets/scroll_view.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

namespace kivo {

namespace {

// Amber colours the premium tag and a locked row's icon; grey is the dot's colour while a load is
// unknown.
constexpr QRgb kAmber = 0xFFFFC107;
constexpr QRgb kGrey = 0xFF9E9E9E;

// A small amber "PREMIUM" tag.
class PremiumBadge : public QLabel {
public:
    explicit PremiumBadge(QWidget *parent) : QLabel(QStringLiteral("PREMIUM"), parent)
    {
        setObjectName(QStringLiteral("premiumBadge"));
        QFont f = AppTheme::theme(true).font(TextRole::labelSmall);
        f.setPixelSize(10);
        f.setWeight(QFont::Bold);
        setFont(f);
        setContentsMargins(6, 2, 6, 2);
        QPalette p = palette();
        p.setColor(QPalette::WindowText, QColor::fromRgb(kAmber));
        setPalette(p);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }

protected:
    void paintEvent(QPaintEvent *e) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QColor fill = QColor::fromRgb(kAmber);
        // The 18% amber fill is drawn before QLabel::paintEvent so the text sits on top of it.
        // p.end() closes this painter before the base class opens its own on the same widget.
        fill.setAlphaF(0.18f);
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        p.drawRoundedRect(QRectF(rect()), 6, 6);
        p.end();
        QLabel::paintEvent(e);
    }
};

// The load's dot in front of the subtitle.
class Dot : public QWidget {
public:
    explicit Dot(QWidget *parent) : QWidget(parent) { setFixedSize(8, 8); }
    // Set by ServerRow::setLoad and read on each paint.
    QColor color;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(rect());
    }
};

} // namespace

// The locked flag is fixed for the row's lifetime. Only the current mark and the load change
// afterwards.
ServerRow::ServerRow(const MarzbanServerConfig &server, bool locked, QWidget *parent) : QAbstractButton(parent), m_locked(locked)
{
    setObjectName(QStringLiteral("serverRow"));
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setMinimumHeight(64);
    const Theme theme = AppTheme::theme(true);

    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(20, 8, 20, 8);
    row->setSpacing(16);
    m_icon = new IconView(QString(), 24, this);
    row->addWidget(m_icon);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(4);
    auto *titleRow = new QHBoxLayout;
    titleRow->setSpacing(8);
    auto *title = new ElidedLabel(server.name, this);
    title->setObjectName(QStringLiteral("serverRowTitle"));
    title->setFont(theme.font(TextRole::bodyLarge));
    // Stretch 0 here, plus the trailing stretch, keeps the badge right after the name instead of
    // at the far edge.
    titleRow->addWidget(title, 0);
    if (server.isPremium) {
        m_badge = new PremiumBadge(this);
        titleRow->addWidget(m_badge);
    }
    titleRow->addStretch(1);
    texts->addLayout(titleRow);
    auto *loadRow = new QHBoxLayout;
    loadRow->setSpacing(6);
    auto *dot = new Dot(this);
    dot->setObjectName(QStringLiteral("loadDot"));
    loadRow->addWidget(dot, 0, Qt::AlignVCenter);
    m_load = new ElidedLabel(QString(), this);
    m_load->setObjectName(QStringLiteral("loadText"));
    m_load->setFont(theme.font(TextRole::bodySmall));
    m_load->setColor(QColor::fromRgb(Palette::secondaryText));
    loadRow->addWidget(m_load, 1);
    texts->addLayout(loadRow);
    row->addLayout(texts, 1);
    m_trailing = new IconView(QString(), 24, this);
    row->addWidget(m_trailing);
    // Each child created above, including the labels, badge and dot, ignores the mouse so every
    // press lands on the row itself.
    for (QWidget *w : findChildren<QWidget *>())
        w->setAttribute(Qt::WA_TransparentForMouseEvents);
    // m_current is still false here, so this sets the lock or server icon and the amber, hint or
    // no trailing icon.
    updateIcons();
}

void ServerRow::setCurrent(bool current)
{
    if (m_current == current)
        return;
    m_current = current;
    updateIcons();
}

void ServerRow::setLoad(int load, bool russian)
{
    const QString prefix = russian ? QStringLiteral("Нагрузка: ") : QStringLiteral("Load: ");
    // A negative load means unknown. For example, -1 gives "Load: Loading…" with a grey dot.
    if (load < 0) {
        m_load->setText(prefix + (russian ? QStringLiteral("Загрузка…") : QStringLiteral("Loading…")));
        m_dot = QColor::fromRgb(kGrey);
    } else {
        m_load->setText(prefix + QString::number(load) + QLatin1Char('%'));
        // 0–50 is green, 51–80 orange, above 80 red. For example, 65 fails the first test and
        // passes the second, so the dot is orange.
        m_dot = QColor::fromRgb(load <= 50 ? Palette::green : load <= 80 ? Palette::orange : Palette::red);
    }
    // The dot is looked up by the object name the constructor gave it. The static_cast depends on
    // that widget being the Dot created there.
    auto *dot = findChild<QWidget *>(QStringLiteral("loadDot"));
    static_cast<Dot *>(dot)->color = m_dot;
    dot->update();
}

QString ServerRow::loadText() const
{
    return m_load->text();
}

QString ServerRow::leadingIcon() const
{
    return m_icon->name();
}

QColor ServerRow::leadingColor() const
{
    return m_icon->color();
}

QString ServerRow::trailingIcon() const
{
    return m_trailing->name();
}

void ServerRow::updateIcons()
{
    m_icon->setName(m_locked ? QStringLiteral("lock") : QStringLiteral("dns"));
    // The hint colour is the theme's as the row paints, not the one it had when built.
    if (m_current)
        m_icon->setColor(QColor::fromRgb(Palette::primary));
    else if (m_locked)
        m_icon->setColor(QColor::fromRgb(kAmber));
    else
        m_icon->setColorRole(QPalette::PlaceholderText);
    // Being current outranks being locked: a locked current row shows the check, not the arrow. An
    // empty name leaves an ordinary row with no trailing icon.
    if (m_current) {
        m_trailing->setName(QStringLiteral("check_circle"));
        m_trailing->setColor(QColor::fromRgb(Palette::primary));
    } else if (m_locked) {
        m_trailing->setName(QStringLiteral("arrow_forward_ios"));
        m_trailing->setColorRole(QPalette::PlaceholderText);
    } else {
        m_trailing->setName(QString());
    }
    update();
}

void ServerRow::paintEvent(QPaintEvent *)
{
    // Only the press or focus overlay is painted. Otherwise the row stays transparent over the
    // sheet.
    if (!isDown() && !hasFocus())
        return;
    QPainter p(this);
    QColor c = palette().color(QPalette::WindowText);
    c.setAlphaF(isDown() ? 0.10f : 0.05f);
    p.fillRect(rect(), c);
}

ServerPickerSheet::ServerPickerSheet(MarzbanService &marzban, const VpnProvider &vpn, const LangService &lang,
                                     bool hasPremium, QWidget *parent)
    : QWidget(parent), m_marzban(marzban), m_vpn(vpn), m_russian(isRussian(lang))
{
    setObjectName(QStringLiteral("serverPicker"));
    const Theme theme = AppTheme::theme(true);
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(0, 8, 0, 16);
    col->setSpacing(0);
    m_header = new QWidget(this);
    auto *headerCol = new QVBoxLayout(m_header);
    headerCol->setContentsMargins(20, 4, 20, 12);
    headerCol->setSpacing(12);
    // The sheet's grip.
    auto *grip = new QWidget(m_header);
    grip->setFixedSize(40, 4);
    // With auto-fill on, the grip paints its Window colour, which is set to the muted palette
    // entry below.
    grip->setAutoFillBackground(true);
    QPalette gp = grip->palette();
    gp.setColor(QPalette::Window, QColor::fromRgb(Palette::muted));
    grip->setPalette(gp);
    headerCol->addWidget(grip, 0, Qt::AlignHCenter);
    auto *title = new QLabel(m_russian ? QStringLiteral("Выберите сервер") : QStringLiteral("Select Server"), m_header);
    title->setObjectName(QStringLiteral("serverPickerTitle"));
    QFont tf = theme.font(TextRole::titleLarge);
    tf.setWeight(QFont::Bold);
    title->setFont(tf);
    headerCol->addWidget(title);
    col->addWidget(m_header);

    m_scroll = new ScrollView(this);
    m_scroll->setObjectName(QStringLiteral("serverList"));
    // The viewport and the list stay transparent so the rows show the sheet's own background.
    m_scroll->viewport()->setAutoFillBackground(false);
    auto *list = new QWidget(m_scroll);
    list->setAutoFillBackground(false);
    auto *rows = new QVBoxLayout(list);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    const QList<MarzbanServerConfig> servers = marzban.servers();
    for (int i = 0; i < servers.size(); ++i) {
        // A row is locked only when its panel is premium and the user lacks premium. Premium users
        // get no locked rows.
        const bool locked = servers.at(i).isPremium && !hasPremium;
        auto *r = new ServerRow(servers.at(i), locked, list);
        rows->addWidget(r);
        m_rows.append(r);
        // i and locked are captured by value, so each click reports the row's index and the lock
        // state from when the sheet opened.
        connect(r, &ServerRow::clicked, this, [this, i, locked] { Q_EMIT rowChosen(i, locked); });
    }
    rows->addStretch(1);
    m_scroll->setWidget(list);
    list->setAutoFillBackground(false); // setWidget turned it on: the rows lie on the sheet
    col->addWidget(m_scroll, 1);

    // Each change of the panel service re-runs refresh, moving the check mark and updating loads
    // while the sheet is open.
    connect(&marzban, &MarzbanService::changed, this, &ServerPickerSheet::refresh);
    refresh();
}

QSize ServerPickerSheet::sizeHint() const
{
    // As tall as the rows need; the overlay caps it and the list scrolls beyond that.
    const int h = 8 + 16 + m_header->sizeHint().height() + m_scroll->widget()->sizeHint().height();
    // The 8 and 16 are the column's top and bottom margins. For example, a 60 px header and three
    // 64 px rows give 24 + 60 + 192 = 276. 400 is only a preferred width.
    return {400, h};
}

int ServerPickerSheet::linkForRow(const std::optional<MarzbanUser> &user, int row)
{
    if (!user)
        return -1;
    // indexOf finds the first link that belongs to this panel. With linkPanels {0, 0, 2}, row 2
    // gives 2 and row 1 gives -1. The check against links.size() also rejects a position with no
    // matching link.
    const qsizetype at = user->linkPanels.indexOf(row);
    return at < 0 || at >= user->links.size() ? -1 : int(at);
}

int ServerPickerSheet::rowForLink(const std::optional<MarzbanUser> &user, int link)
{
    // With linkPanels {0, 0, 2}, link 1 maps to row 0. A missing user or an out-of-range link
    // gives -1.
    if (!user || link < 0 || link >= user->linkPanels.size())
        return -1;
    return user->linkPanels.at(link);
}

void ServerPickerSheet::refresh()
{
    // current is -1 when there is no user or the link index is invalid, so no row gets the check
    // mark.
    const int current = rowForLink(m_vpn.panelUser(), m_marzban.currentLinkIndex());
    for (int i = 0; i < m_rows.size(); ++i) {
        m_rows.at(i)->setCurrent(i == current);
        // A negative load from the service shows as "Loading…" with a grey dot.
        m_rows.at(i)->setLoad(m_marzban.getServerLoad(i), m_russian);
    }
}

} // namespace kivo

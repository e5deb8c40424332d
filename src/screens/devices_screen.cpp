/*
 * Lists the account's sessions as cards in a pull-to-refresh column and asks for confirmation
 * before signing one out. The device service's changed signal makes refresh pass its current list
 * to showSessions. showSessions stores it in m_shown, adds or deletes cards until their count
 * matches, and refills each card. The first show and each pull start fetchSessions. A language
 * change re-titles the screen and refills the cards from m_shown. A card's log-out button opens a
 * dialog whose confirm button starts logoutDevice and closes the dialog.
 */
#include "screens/devices_screen.h"

#include "core/async.h"
#include "services/device_service.h"
#include "services/lang_service.h"
#include "theme/app_theme.h"
#include "widgets/card.h"
#include "widgets/elided_label.h"
#include "widgets/material_icon.h"
#include "widgets/overlay.h"
#include "widgets/pill_button.h"
#include "widgets/pull_to_refresh.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

#include <functional>

namespace kivo {

namespace {

constexpr QRgb kDesktopBlue = 0xFF2196F3;
constexpr QRgb kPhoneGreen = 0xFF4CAF50;

// The icon on a circle of its own colour at 10 %.
class DeviceBadge : public QWidget {
public:
    explicit DeviceBadge(QWidget *parent) : QWidget(parent), m_icon(new IconView(QString(), 24, this))
    {
        setObjectName(QStringLiteral("deviceBadge"));
        setFixedSize(48, 48);
        m_icon->setObjectName(QStringLiteral("deviceIcon"));
        // The 24 px icon sits at 12,12, which is (48 − 24) / 2, so it is centred on the 48 px
        // circle.
        m_icon->move(12, 12);
    }
    void set(const QString &name, QRgb color)
    {
        // The circle's colour follows the icon's, so update repaints it after the change.
        m_color = color;
        m_icon->setName(name);
        m_icon->setColor(QColor::fromRgb(color));
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(withOpacity(m_color, 0.1));
        p.drawEllipse(rect());
    }

private:
    IconView *m_icon;
    // Until set is called, the circle uses the phone colour.
    QRgb m_color = kPhoneGreen;
};

// "THIS": the accent on the accent at 10 %.
class ThisBadge : public QLabel {
public:
    explicit ThisBadge(QWidget *parent) : QLabel(parent)
    {
        setObjectName(QStringLiteral("thisBadge"));
        QFont f = AppTheme::theme(true).font(TextRole::labelSmall);
        f.setWeight(QFont::Bold);
        setFont(f);
        setContentsMargins(6, 2, 6, 2);
        setTextColor(this, QColor::fromRgb(Palette::primary));
    }

protected:
    void paintEvent(QPaintEvent *event) override
    {
        {
            QPainter p(this);
            p.setRenderHint(QPainter::Antialiasing);
            p.setPen(Qt::NoPen);
            p.setBrush(withOpacity(Palette::primary, 0.1));
            p.drawRoundedRect(QRectF(rect()), 4, 4);
        }
        QLabel::paintEvent(event);
    }
};

// One session: badge, name (and "THIS" for this device), last activity, and for other
// devices the log-out button.
class DeviceCard : public Card {
public:
    explicit DeviceCard(QWidget *parent) : Card(parent)
    {
        setObjectName(QStringLiteral("deviceCard"));
        auto *row = new QHBoxLayout(this);
        row->setContentsMargins(16, 14, 8, 14);
        row->setSpacing(14);
        m_badge = new DeviceBadge(this);
        row->addWidget(m_badge, 0, Qt::AlignVCenter);
        auto *middle = new QVBoxLayout;
        middle->setSpacing(4);
        auto *top = new QHBoxLayout;
        top->setSpacing(8);
        const Theme t = AppTheme::theme(true);
        m_name = new ElidedLabel(QString(), this);
        m_name->setObjectName(QStringLiteral("deviceName"));
        QFont nf = t.font(TextRole::titleMedium);
        nf.setWeight(QFont::Bold);
        m_name->setFont(nf);
        // The stretch after the badge keeps "THIS" right next to the name rather than at the far
        // edge.
        top->addWidget(m_name, 0);
        m_this = new ThisBadge(this);
        top->addWidget(m_this, 0, Qt::AlignVCenter);
        top->addStretch(1);
        middle->addLayout(top);
        m_lastSeen = new ElidedLabel(QString(), this);
        m_lastSeen->setObjectName(QStringLiteral("lastSeen"));
        m_lastSeen->setFont(t.font(TextRole::bodySmall));
        m_lastSeen->setColor(QColor::fromRgb(Palette::secondaryText));
        middle->addWidget(m_lastSeen);
        row->addLayout(middle, 1);
        m_logout = new IconButton(QStringLiteral("logout"), this);
        m_logout->setObjectName(QStringLiteral("logoutButton"));
        setTextColor(m_logout, QColor::fromRgb(Palette::red));
        row->addWidget(m_logout, 0, Qt::AlignVCenter);
        // The button uses the stored session, so it always signs out the session this card was
        // last filled with; with no onLogout set, it does nothing.
        connect(m_logout, &IconButton::clicked, this, [this] {
            if (onLogout)
                onLogout(m_session.id, m_session.deviceName);
        });
    }

    void set(const DeviceSession &s, bool russian)
    {
        // A card is reused for whatever session lands at its index, so every visible part is reset
        // here.
        m_session = s;
        m_badge->set(DevicesScreen::iconName(s.os), DevicesScreen::iconColor(s.os));
        m_name->setText(s.deviceName);
        m_this->setText(russian ? QStringLiteral("ЭТО") : QStringLiteral("THIS"));
        m_this->setVisible(s.isCurrent);
        m_lastSeen->setText((russian ? QStringLiteral("Активность: ") : QStringLiteral("Last seen: ")) +
                            DevicesScreen::lastActiveText(s.lastActive));
        // The current device gets no log-out button, so only other sessions can be signed out from
        // the list.
        m_logout->setVisible(!s.isCurrent);
        // This device: the accent border; the others the divider's (dim in the dark theme).
        setBorder(s.isCurrent ? QColor::fromRgb(Palette::primary) : QColor());
        setProperty("sessionId", s.id);
    }

    std::function<void(const QString &, const QString &)> onLogout;

private:
    DeviceSession m_session;
    DeviceBadge *m_badge;
    ElidedLabel *m_name;
    ThisBadge *m_this;
    ElidedLabel *m_lastSeen;
    IconButton *m_logout;
};

} // namespace

DevicesScreen::DevicesScreen(const ScreenServices &services, QWidget *parent) : Page(parent), m_services(services)
{
    setObjectName(QStringLiteral("devicesScreen"));
    m_list = new PullToRefresh(this);
    m_list->setObjectName(QStringLiteral("deviceList"));
    auto *column = new QWidget;
    column->setObjectName(QStringLiteral("deviceColumn"));
    column->setAutoFillBackground(false);
    m_column = new QVBoxLayout(column);
    m_column->setContentsMargins(16, 8, 16, 24);
    m_column->setSpacing(12);
    // The stretch stays the column's last item and keeps the cards at the top; showSessions
    // inserts each new card just before it.
    m_column->addStretch(1);
    m_list->setWidget(column);
    m_list->viewport()->setAutoFillBackground(false);
    body()->addWidget(m_list);

    connect(m_list, &PullToRefresh::refreshRequested, this,
            [this] { spawn(this, [this] { return reload(); }, QStringLiteral("DevicesScreen: reload")); });
    connect(&m_services.devices, &DeviceService::changed, this, &DevicesScreen::refresh);
    connect(&m_services.lang, &LangService::changed, this, &DevicesScreen::retext);
    // retext first fills from the still-empty m_shown, then refresh shows the service's current
    // list.
    retext();
    refresh();
}

QString DevicesScreen::iconName(const QString &os)
{
    // The match is case-insensitive and checks "win" before "linux". For example, "Windows 11"
    // gives laptop_windows, "Ubuntu Linux" gives laptop, and anything else, empty included, gives
    // phone_android.
    const QString lower = os.toLower();
    if (lower.contains(QStringLiteral("win")))
        return QStringLiteral("laptop_windows");
    if (lower.contains(QStringLiteral("linux")))
        return QStringLiteral("laptop");
    return QStringLiteral("phone_android");
}

QRgb DevicesScreen::iconColor(const QString &os)
{
    // The colour follows the icon: the phone icon is green, and both laptop icons are blue.
    return iconName(os) == QStringLiteral("phone_android") ? kPhoneGreen : kDesktopBlue;
}

QString DevicesScreen::lastActiveText(const QDateTime &lastActive)
{
    // A fixed locale keeps the format independent of the system's. For example, 5 March at 14:07
    // gives "05.03 14:07".
    return QLocale(QLocale::English, QLocale::UnitedStates).toString(lastActive, QStringLiteral("dd.MM HH:mm"));
}

void DevicesScreen::showEvent(QShowEvent *event)
{
    Page::showEvent(event);
    // Only the first show fetches; later updates come from pulls. The fetched list arrives through
    // the service's changed signal and refresh.
    if (m_loaded)
        return;
    m_loaded = true;
    DeviceService *devices = &m_services.devices;
    spawn(devices, [devices] { return devices->fetchSessions(); }, QStringLiteral("DevicesScreen: list"));
}

QCoro::Task<> DevicesScreen::reload()
{
    co_await owned(this, m_services.devices.fetchSessions());
    // This only ends the indicator; the new list reaches the cards through changed.
    m_list->setRefreshing(false);
}

void DevicesScreen::refresh()
{
    showSessions(m_services.devices.sessions());
}

void DevicesScreen::retext()
{
    setTitle(pickText(m_services.lang, QStringLiteral("Мои устройства"), QStringLiteral("My Devices")));
    showSessions(m_shown);
}

void DevicesScreen::showSessions(const QList<DeviceSession> &sessions)
{
    // retext passes m_shown itself; the check skips assigning the list to itself.
    if (&sessions != &m_shown)
        m_shown = sessions;
    const bool russian = isRussian(m_services.lang);
    // Cards are kept and filled again, so a reload does not rebuild the list.
    while (m_cards.size() < sessions.size()) {
        // New cards belong to the list's column widget and are filled in the loop below along with
        // the old ones.
        auto *card = new DeviceCard(m_list->widget());
        card->onLogout = [this](const QString &id, const QString &name) { confirmLogout(id, name); };
        m_column->insertWidget(m_column->count() - 1, card);
        m_cards << card;
    }
    while (m_cards.size() > sessions.size())
        delete m_cards.takeLast();
    for (int i = 0; i < sessions.size(); ++i)
        static_cast<DeviceCard *>(m_cards[i])->set(sessions[i], russian);
}

void DevicesScreen::confirmLogout(const QString &sessionId, const QString &deviceName)
{
    OverlayHost *host = OverlayHost::of(this);
    // With no overlay host above this screen, no dialog can be shown, so nothing happens.
    if (!host)
        return;
    const bool russian = isRussian(m_services.lang);
    const Theme t = AppTheme::theme(true);
    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("logoutDialog"));
    auto *l = new QVBoxLayout(content);
    l->setContentsMargins(24, 24, 24, 16);
    l->setSpacing(16);
    auto *title = new QLabel(russian ? QStringLiteral("Завершить сеанс?") : QStringLiteral("Logout device?"), content);
    title->setObjectName(QStringLiteral("logoutTitle"));
    title->setFont(t.font(TextRole::headlineSmall));
    title->setWordWrap(true);
    l->addWidget(title);
    auto *text = new QLabel(content);
    text->setObjectName(QStringLiteral("logoutText"));
    // Plain text keeps a device name containing markup from being rendered as markup.
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    text->setFont(t.font(TextRole::bodyMedium));
    text->setText((russian ? QStringLiteral("Выйти из аккаунта на") : QStringLiteral("Sign out from")) +
                  QLatin1Char(' ') + deviceName + QLatin1Char('?'));
    l->addWidget(text);
    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch(1);
    auto *cancel = new PillButton(russian ? QStringLiteral("ОТМЕНА") : QStringLiteral("CANCEL"),
                                  PillButton::Variant::text, content);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    buttons->addWidget(cancel);
    auto *confirm = new PillButton(russian ? QStringLiteral("ВЫЙТИ") : QStringLiteral("LOGOUT"),
                                   PillButton::Variant::filled, content);
    confirm->setObjectName(QStringLiteral("confirmLogoutButton"));
    confirm->setColor(QColor::fromRgb(Palette::red));
    buttons->addWidget(confirm);
    l->addLayout(buttons);

    Overlay *dialog = host->showDialog(content, true);
    // The guard becomes null once the dialog is destroyed, so a late click does not close a dialog
    // that no longer exists.
    const QPointer<Overlay> guard(dialog);
    connect(cancel, &PillButton::clicked, dialog, [guard] {
        if (guard)
            guard->close();
    });
    DeviceService *devices = &m_services.devices;
    // The lambda captures the service pointer and the session id rather than the screen; the
    // sign-out starts before the dialog closes.
    connect(confirm, &PillButton::clicked, dialog, [guard, devices, sessionId] {
        spawn(devices, [devices, sessionId] { return devices->logoutDevice(sessionId); },
              QStringLiteral("DevicesScreen: sign-out"));
        if (guard)
            guard->close();
    });
}

} // namespace kivo

#pragma once

#include "models/models.h"

#include <QAbstractButton>
#include <QColor>
#include <QList>
#include <QWidget>

#include <optional>

class QScrollArea;
class QVBoxLayout;

namespace kivo {

class ElidedLabel;
class IconView;
class LangService;
class MarzbanService;
class VpnProvider;

// One panel in the server picker: its icon, name (with a PREMIUM badge for a premium-only
// panel), load and the check mark of the current one. A click emits clicked().
class ServerRow : public QAbstractButton {
    Q_OBJECT
public:
    ServerRow(const MarzbanServerConfig &server, bool locked, QWidget *parent = nullptr);

    bool isLocked() const { return m_locked; }
    bool isCurrent() const { return m_current; }
    void setCurrent(bool current);
    void setLoad(int load, bool russian);
    QString loadText() const;
    QColor dotColor() const { return m_dot; }
    QString trailingIcon() const;
    QString leadingIcon() const;
    QColor leadingColor() const;
    bool hasPremiumBadge() const { return m_badge != nullptr; }

protected:
    void paintEvent(QPaintEvent *) override;

private:
    void updateIcons();

    bool m_locked;
    bool m_current = false;
    QColor m_dot;
    IconView *m_icon;
    QWidget *m_badge = nullptr;
    ElidedLabel *m_load;
    IconView *m_trailing;
};

// The bottom sheet that lists the configured panels with their loads, in the order of
// the panel service. The panels and the premium access are taken once, when it opens;
// loads and the check mark follow the panel service while it is open.
class ServerPickerSheet : public QWidget {
    Q_OBJECT
public:
    ServerPickerSheet(MarzbanService &marzban, const VpnProvider &vpn, const LangService &lang, bool hasPremium,
                      QWidget *parent = nullptr);

    int rowCount() const { return int(m_rows.size()); }
    ServerRow *row(int i) const { return m_rows.value(i); }

    // Rows are panels; the selection is an index into the user's links, all panels'
    // links joined. The first link of a row's panel (-1: the panel gave none), and the
    // row whose panel gave a link (-1: none).
    static int linkForRow(const std::optional<MarzbanUser> &user, int row);
    static int rowForLink(const std::optional<MarzbanUser> &user, int link);

    QSize sizeHint() const override;

Q_SIGNALS:
    // A row was clicked: the panel's index, and whether it is locked for this user.
    void rowChosen(int row, bool locked);

private:
    void refresh();

    MarzbanService &m_marzban;
    const VpnProvider &m_vpn;
    bool m_russian;
    QList<ServerRow *> m_rows;
    QScrollArea *m_scroll;
    QWidget *m_header;
};

} // namespace kivo

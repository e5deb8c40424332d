#pragma once

#include <QColor>
#include <QPointer>
#include <QWidget>

class QHBoxLayout;
class QVBoxLayout;

namespace kivo {

class ElidedLabel;
class IconView;
class Switch;

// A row of a settings list: a leading icon (bare or in a tinted rounded square), a title
// with an optional subtitle below, and a trailing part (a chevron, a switch, a value or
// any widget). The whole row is one button: click, Enter or Space emit clicked(); on a
// row with a switch they also flip the switch. A row that is not tappable only shows.
class ListRow : public QWidget {
    Q_OBJECT
public:
    explicit ListRow(const QString &iconName, const QString &title, QWidget *parent = nullptr);

    void setTitle(const QString &title);
    QString title() const;
    // An empty subtitle hides the second line.
    void setSubtitle(const QString &subtitle);
    QString subtitle() const;
    // An empty name shows no icon.
    void setIconName(const QString &name);
    void setIconColor(const QColor &color);
    void setIconTinted(bool on);
    // Red title and icon.
    void setDestructive(bool on);
    bool isDestructive() const { return m_destructive; }
    // Off: no highlight under the pointer or on press, no focus, no clicked(); a trailing
    // switch then takes its own clicks.
    void setTappable(bool on);
    bool isTappable() const { return m_tappable; }

    // Each replaces the trailing part (the old one is deleted).
    void setTrailingChevron();
    Switch *setTrailingSwitch();
    void setTrailingText(const QString &text);
    void setTrailingWidget(QWidget *widget);
    void clearTrailing();
    QWidget *trailing() const { return m_trailing; }
    Switch *trailingSwitch() const;

    ElidedLabel *titleLabel() const { return m_title; }
    ElidedLabel *subtitleLabel() const { return m_subtitle; }

Q_SIGNALS:
    void clicked();

protected:
    void paintEvent(QPaintEvent *) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *) override;
    void focusOutEvent(QFocusEvent *) override;

private:
    void activate();
    void updateColors();
    void routeToSwitch();
    QColor iconColor() const;

    QWidget *m_iconBox;
    IconView *m_icon;
    ElidedLabel *m_title;
    ElidedLabel *m_subtitle;
    QHBoxLayout *m_row;
    QPointer<QWidget> m_trailing;
    QColor m_iconColor;
    bool m_tinted = false;
    bool m_destructive = false;
    bool m_pressed = false;
    bool m_tappable = true;
};

} // namespace kivo

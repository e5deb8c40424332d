#pragma once

#include "widgets/overlay.h"

#include <QAbstractButton>
#include <QList>
#include <QPointer>
#include <QVariant>

namespace kivo {

// A choice among a few entries: a rounded box with the chosen entry's label and an arrow;
// a click (or Enter, Space, Alt+Down) opens the entries as a menu inside the window,
// on the card colour. Everything is painted from the palette when it is drawn, so it
// follows a theme switch while open or closed.
class DropDown : public QAbstractButton {
    Q_OBJECT
public:
    explicit DropDown(QWidget *parent = nullptr);

    void addItem(const QString &label, const QVariant &value);
    int count() const { return int(m_items.size()); }
    QString itemText(int index) const;
    QVariant itemData(int index) const;
    int findData(const QVariant &value) const;

    // -1: none chosen (the box shows no label).
    int currentIndex() const { return m_current; }
    void setCurrentIndex(int index);
    QString currentText() const { return itemText(m_current); }

    void showMenu();
    void hideMenu();
    // The open menu's overlay, or null.
    Overlay *menu() const { return m_menu; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

Q_SIGNALS:
    // The user chose an entry from the menu (also the one already shown). The box keeps
    // showing its current entry until its owner sets another.
    void activated(int index);

protected:
    void paintEvent(QPaintEvent *) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    struct Item {
        QString label;
        QVariant value;
    };
    void choose(int index);

    QList<Item> m_items;
    int m_current = -1;
    QPointer<Overlay> m_menu;
};

} // namespace kivo

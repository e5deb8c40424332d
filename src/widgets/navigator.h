#pragma once

#include "widgets/frame_clock.h"

#include <QList>
#include <QPointer>
#include <QWidget>

#include <QAbstractButton>

class QHBoxLayout;
class QLabel;
class QVBoxLayout;

namespace kivo {

// A round icon-only button in the text colour (the app bar's back arrow and actions).
class IconButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit IconButton(const QString &iconName, QWidget *parent = nullptr);
    QSize sizeHint() const override { return {48, 48}; }

protected:
    void paintEvent(QPaintEvent *) override;

private:
    QString m_iconName;
};

// One page of the navigator: an app bar (back arrow while pages lie below it, the title,
// actions at the end) over the page's own content.
class Page : public QWidget {
    Q_OBJECT
public:
    explicit Page(QWidget *parent = nullptr);

    void setTitle(const QString &title);
    QString title() const;
    // Centred on the app bar (the back arrow and the actions balanced out) instead of after
    // the arrow.
    void setTitleCentered(bool on);
    void setAppBarVisible(bool on);
    bool isBackVisible() const;
    // The content below the app bar, and the app bar's actions.
    QVBoxLayout *body() const { return m_body; }
    QHBoxLayout *actions() const { return m_actions; }

Q_SIGNALS:
    void backRequested();

protected:
    void paintEvent(QPaintEvent *) override;

private:
    friend class Navigator;
    void setBackVisible(bool on);
    bool eventFilter(QObject *watched, QEvent *event) override;
    void balanceTitle();

    QWidget *m_appBar;
    QWidget *m_balance; // as wide as what lies left of the title beyond what lies right of it
    bool m_centered = false;
    IconButton *m_back;
    QLabel *m_title;
    QHBoxLayout *m_actions;
    QVBoxLayout *m_body;
};

// A stack of pages: push, pop, pop to the first, and a first page that can be replaced
// under pushed pages. Pages belong to the navigator; a popped page is deleted.
class Navigator : public QWidget {
    Q_OBJECT
public:
    explicit Navigator(QWidget *parent = nullptr);

    void push(Page *page);
    void pop();
    void popToFirst();
    // Puts `page` at the bottom in place of the first page; pages above it stay.
    void replaceFirst(Page *page);

    int depth() const { return int(m_pages.size()); }
    Page *current() const { return m_pages.isEmpty() ? nullptr : m_pages.last(); }
    Page *first() const { return m_pages.isEmpty() ? nullptr : m_pages.first(); }
    Page *at(int i) const { return m_pages.value(i); }

    static constexpr int kTransitionMs = 220;

Q_SIGNALS:
    void currentChanged();

protected:
    void resizeEvent(QResizeEvent *) override;

private:
    void adopt(Page *page);
    void layoutPages();
    void finishTransition();
    void updateBackArrows();

    QList<Page *> m_pages;
    QList<QPointer<Page>> m_leaving; // popped pages sliding out
    Animation m_slide;
    bool m_pushing = true;
};

} // namespace kivo

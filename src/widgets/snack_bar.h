#pragma once

#include "widgets/frame_clock.h"

#include <QQueue>
#include <QWidget>

namespace kivo {

// info: the dark card; primary: the primary colour; success: green; error: red.
enum class SnackKind { info, primary, success, error };

// The window's one queue of short notices, shown one at a time at the bottom, above the
// pages and below any sheet or dialog.
class SnackBarQueue : public QWidget {
    Q_OBJECT
public:
    explicit SnackBarQueue(QWidget *parent = nullptr);

    // `iconName`: a Material icon before the text; empty for none.
    void show(const QString &text, SnackKind kind = SnackKind::info, int durationMs = 3000,
              const QString &iconName = {});
    // Sends away the notice on screen and every one waiting.
    void clear();
    // The notice on screen now (empty when none), and how many wait behind it.
    QString currentText() const { return m_current.text; }
    int pending() const { return int(m_queue.size()); }

    // Places the bar within the shell's width, along its bottom edge.
    void place(const QRect &area);

    // The queue of the window that holds `w`; null outside an app shell.
    static SnackBarQueue *of(const QWidget *w);

    static constexpr int kSlideMs = 200;

protected:
    void paintEvent(QPaintEvent *) override;
    void mousePressEvent(QMouseEvent *) override;

private:
    struct Notice {
        QString text;
        SnackKind kind = SnackKind::info;
        int durationMs = 0;
        QString iconName;
    };
    void next();
    void onFrame(double v);
    QColor fill() const;

    QQueue<Notice> m_queue;
    Notice m_current;
    Animation m_anim;
    QRect m_area;
    double m_shown = 0;
};

} // namespace kivo

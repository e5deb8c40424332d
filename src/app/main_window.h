#pragma once

#include "platform/tray.h"

#include <QPointer>
#include <QWidget>

namespace kivo {

// The program's one top-level window. Its content is the loading page until the root
// of the screens takes its place.
class MainWindow : public QWidget {
    Q_OBJECT
public:
    explicit MainWindow(QWidget *parent = nullptr);

    void setContent(QWidget *content);
    QWidget *content() const { return m_content; }

    void setPreventClose(bool on) { m_preventClose = on; }
    bool isPreventClose() const { return m_preventClose; }

    static constexpr int kWidth = 400;
    static constexpr int kHeight = 800;

Q_SIGNALS:
    void closeRequested();
    // Once, when the window is painted for the first time.
    void firstFrame();

protected:
    void closeEvent(QCloseEvent *event) override;
    void paintEvent(QPaintEvent *) override;
    void resizeEvent(QResizeEvent *) override;

private:
    QPointer<QWidget> m_content;
    bool m_preventClose = false;
    bool m_painted = false;
};

// The window manager: shapes the main window before it is first shown (size, centre,
// title, a normal state) and shows, focuses and hides it for the tray and a second start.
class WindowManager : public WindowControl {
    Q_OBJECT
public:
    explicit WindowManager(MainWindow *window, QObject *parent = nullptr);

    // Brings a full-screen, maximised or minimised window back to normal, then sizes it
    // to 400 x 800, centres it on the display under the pointer and sets the title.
    void prepare();
    // prepare(), then show, focus, and no resizing from then on.
    void prepareAndShow();

    void show() override;
    void focus() override;
    void hide() override;
    void setPreventClose(bool on) override;
    bool isPreventClose() const override;
    void setResizable(bool on);

    MainWindow *window() const { return m_window; }

    // The rectangle of `size` centred in `available`.
    static QRect centred(const QSize &size, const QRect &available);

private:
    QPointer<MainWindow> m_window;
};

} // namespace kivo

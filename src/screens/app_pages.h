#pragma once

#include <QString>
#include <QWidget>

class QLabel;
class QVBoxLayout;

namespace kivo {

class IconView;
class PillButton;

// The constant loading page: a spinning indicator on the app's dark page colour.
class LoadingPage : public QWidget {
    Q_OBJECT
public:
    explicit LoadingPage(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *) override;
};

// The backend-error, profile-error and maintenance pages: a large icon, a title, a body
// text and buttons, centred on the app's dark page colour, always in the dark theme.
class StatusPage : public QWidget {
    Q_OBJECT
public:
    StatusPage(const QString &icon, const QColor &iconColor, const QString &title, int bodyPixelSize,
               QWidget *parent = nullptr);

    void setBody(const QString &body);
    QString body() const;
    QString title() const;
    // A filled button, or a text button in `color`.
    PillButton *addButton(const QString &text, bool filled, const QColor &color = {});

protected:
    void paintEvent(QPaintEvent *) override;

private:
    QLabel *m_title;
    QLabel *m_body;
    QVBoxLayout *m_buttons;
};

} // namespace kivo

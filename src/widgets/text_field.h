#pragma once

#include <QWidget>

class QLineEdit;

namespace kivo {

class IconView;

// A filled single-line input with rounded corners: the card fill, a thin border in the
// divider colour that takes the primary colour while the field has focus, and an
// optional leading icon in the primary colour.
class TextField : public QWidget {
    Q_OBJECT
public:
    explicit TextField(const QString &iconName = {}, QWidget *parent = nullptr);

    QLineEdit *edit() const { return m_edit; }
    void setHint(const QString &hint);
    QString text() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    static constexpr int kHeight = 52;

protected:
    void paintEvent(QPaintEvent *) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    IconView *m_icon = nullptr;
    QLineEdit *m_edit;
};

} // namespace kivo

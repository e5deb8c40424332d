#pragma once

#include <QAbstractButton>

namespace kivo {

class ElidedLabel;
class IconView;

// The home screen's tile that names the server in use; a click anywhere
// on it (or Space) emits clicked(). It knows nothing of what a click does.
class ServerCard : public QAbstractButton {
    Q_OBJECT
public:
    explicit ServerCard(QWidget *parent = nullptr);

    void setName(const QString &name);
    QString name() const;
    void setConnected(bool connected);
    bool isConnected() const { return m_connected; }
    ElidedLabel *nameLabel() const { return m_name; }
    // The tile's accent: green while connected, the primary colour otherwise.
    QColor accent() const;

    QColor border() const;

protected:
    void paintEvent(QPaintEvent *) override;
    void changeEvent(QEvent *event) override;

private:
    void updateColors();

    QWidget *m_tile;
    IconView *m_icon;
    ElidedLabel *m_label;
    ElidedLabel *m_name;
    IconView *m_chevron;
    bool m_connected = false;
};

} // namespace kivo

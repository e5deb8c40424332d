#pragma once

#include <QAbstractButton>
#include <QColor>

namespace kivo {

class Spinner;

// A fully rounded button: filled (the accent behind white text), outlined (a 1-unit
// border in the accent) or text only. The accent is the primary colour unless one is
// given (red for a destructive action). While busy it shows a spinner and takes no clicks.
class PillButton : public QAbstractButton {
    Q_OBJECT
public:
    enum class Variant { filled, outlined, text };

    explicit PillButton(const QString &text = {}, Variant variant = Variant::filled, QWidget *parent = nullptr);

    void setVariant(Variant variant);
    Variant variant() const { return m_variant; }
    // A Material icon before the text; empty for none.
    void setIconName(const QString &name);
    QString iconName() const { return m_iconName; }
    // An invalid colour goes back to the palette's highlight.
    void setColor(const QColor &color);
    QColor accent() const;
    void setBusy(bool busy);
    bool isBusy() const { return m_busy; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    static constexpr int kHeight = 48;

protected:
    void paintEvent(QPaintEvent *) override;
    void keyPressEvent(QKeyEvent *event) override;
    void resizeEvent(QResizeEvent *) override;
    bool hitButton(const QPoint &pos) const override;
    void changeEvent(QEvent *event) override;

private:
    QColor foreground() const;
    QColor mutedColor() const;

    Variant m_variant;
    QString m_iconName;
    QColor m_color;
    bool m_busy = false;
    Spinner *m_spinner;
};

} // namespace kivo

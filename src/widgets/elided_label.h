#pragma once

#include <QColor>
#include <QWidget>

namespace kivo {

// One line of text that shows whole when it fits and is elided (at the end unless told
// otherwise) when it does not; the tooltip then carries the whole text. It can shrink
// in a layout down to the ellipsis.
class ElidedLabel : public QWidget {
    Q_OBJECT
public:
    explicit ElidedLabel(const QString &text = {}, QWidget *parent = nullptr);

    void setText(const QString &text);
    QString text() const { return m_text; }
    void setElideMode(Qt::TextElideMode mode);
    Qt::TextElideMode elideMode() const { return m_mode; }
    void setAlignment(Qt::Alignment alignment);
    // An invalid colour paints in the palette's window text colour.
    void setColor(const QColor &color);
    QColor color() const;

    // What is painted now, and whether that is less than the whole text.
    QString displayedText() const { return m_shown; }
    bool isElided() const { return m_shown != m_text; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *) override;
    void resizeEvent(QResizeEvent *) override;
    void changeEvent(QEvent *event) override;

private:
    void relayout();

    QString m_text;
    QString m_shown;
    Qt::TextElideMode m_mode = Qt::ElideRight;
    Qt::Alignment m_alignment = Qt::AlignLeft | Qt::AlignVCenter;
    QColor m_color;
    bool m_ownTooltip = false;
};

} // namespace kivo

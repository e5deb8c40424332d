#pragma once

#include <QWidget>

namespace kivo {

// A hairline between two rows of a card, in the divider colour, starting `indent` units
// in from the left edge.
class Divider : public QWidget {
    Q_OBJECT
public:
    explicit Divider(int indent = 0, QWidget *parent = nullptr);

    QSize sizeHint() const override { return {1, 1}; }

protected:
    void paintEvent(QPaintEvent *) override;

private:
    int m_indent;
};

} // namespace kivo

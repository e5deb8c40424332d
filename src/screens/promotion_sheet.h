#pragma once

#include "widgets/frame_clock.h"

#include <QWidget>

namespace kivo {

class Card;
class PillButton;

// The sheet that points to the service's website and Telegram channel (Russian only). Its
// card slides up into place when it opens; the buttons only report the choice.
class PromotionSheet : public QWidget {
    Q_OBJECT
public:
    explicit PromotionSheet(QWidget *parent = nullptr);

    Card *card() const { return m_card; }
    // Where the card is: 0 one card height below its place, 1 in place.
    double slide() const { return m_slide; }

    QSize sizeHint() const override;

    static constexpr int kSlideMs = 500;
    static constexpr int kMargin = 16;

Q_SIGNALS:
    void telegramChosen();
    void websiteChosen();
    void laterChosen();

protected:
    void resizeEvent(QResizeEvent *) override;
    void showEvent(QShowEvent *) override;

private:
    void place();

    Card *m_card;
    Animation m_anim;
    double m_slide = 0;
    bool m_started = false;
};

} // namespace kivo

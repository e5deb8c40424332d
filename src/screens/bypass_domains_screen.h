#pragma once

#include <QCoro/QCoroTask>

#include "screens/screen_services.h"
#include "widgets/navigator.h"

#include <QMap>

class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace kivo {

class Card;
class PillButton;
class TextField;

// The websites whose traffic goes directly instead of through the VPN: an input to add
// one and a card per listed domain with its delete button. The list is the provider's.
class BypassDomainsScreen : public Page {
    Q_OBJECT
public:
    explicit BypassDomainsScreen(const ScreenServices &services, QWidget *parent = nullptr);

    static constexpr int kNoticeMs = 4000;

private:
    void refresh();
    void addDomain();
    QCoro::Task<> add(QString text);
    Card *makeCard(const QString &domain);

    ScreenServices m_services;
    QLabel *m_explanation;
    TextField *m_input;
    PillButton *m_add;
    QScrollArea *m_scroll;
    QVBoxLayout *m_list;
    QLabel *m_empty;
    QMap<QString, Card *> m_cards;
};

} // namespace kivo

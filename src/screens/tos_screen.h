#pragma once

#include "screens/screen_services.h"
#include "widgets/navigator.h"

class QVBoxLayout;

namespace kivo {

// The user agreement, in Russian or English, re-texted when the language changes.
class TosScreen : public Page {
    Q_OBJECT
public:
    explicit TosScreen(const ScreenServices &services, QWidget *parent = nullptr);

private:
    void build();
    QWidget *section(const QString &heading, const QString &body);
    QWidget *warningBox(bool russian);
    QWidget *cautionBox(const QString &heading, const QString &body);

    ScreenServices m_services;
    QWidget *m_column = nullptr;
};

} // namespace kivo

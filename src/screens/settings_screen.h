#pragma once

#include "screens/screen_services.h"
#include "widgets/navigator.h"

#include <QCoro/QCoroTask>

#include <vector>

class QLabel;

namespace kivo {

class Card;
class ListRow;
class PillButton;
class SectionHeader;
class Switch;

// The hub of the secondary functions: the account, devices, support, the community
// links, the desktop settings, the website bypass, automation, the terms and payment
// documents, the version line and sign-out.
class SettingsScreen : public Page {
    Q_OBJECT
public:
    explicit SettingsScreen(const ScreenServices &services, QWidget *parent = nullptr);

    // The addresses of the two payment documents.

Q_SIGNALS:
    // The rows whose screens the root's navigation provides.

private:
    struct Texted {
        QObject *target;
        const char *ru;
        const char *en;
    };

    void refresh();
    void loadInitialData();
    ListRow *addRow(Card *card, const char *name, const QString &icon, const char *ru, const char *en);
    Card *addSection(const char *name, const char *ru, const char *en);
    void push(Page *page);
    void launchUrl(const QString &url);
    void exportLogs();
    void flipLaunchAtStartup();
    QCoro::Task<> changeLaunchAtStartup(bool on);

    ScreenServices m_services;
    QString m_version = QStringLiteral("4.0.0");
    bool m_launchAtStartup = false;

    QWidget *m_column;
    std::vector<Texted> m_texts;
    SectionHeader *m_adminHeader = nullptr;
    Card *m_adminCard = nullptr;
    Switch *m_launchSwitch = nullptr;
    QLabel *m_versionLabel;
    PillButton *m_signOut;
};

} // namespace kivo

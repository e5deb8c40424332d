#pragma once

#include "backend/http_client.h"
#include "core/app_config.h"
#include "models/models.h"
#include "services/panel_clients.h"
#include "services/premium_check.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>

namespace kivo {

class AdminTokens;
class AppDio;

// What one panel adds to the user's account.
struct PanelShare {
    QStringList links;
    qint64 usedTraffic = 0;
    // The panel's status of the account; unset when its answer did not get that far.
    std::optional<QString> status;
};

// Adds `share`, from the panel at `index`, to `user`: its links after those of the panels
// before, its traffic to theirs, its status in place of theirs.
void addShare(MarzbanUser &user, const PanelShare &share, int index);

// The synchronisation of the user's account on one panel: a Marzban panel's account read
// with the panel's admin token (refreshed once when the panel refuses it), created when
// missing, and brought to the limit; a Remnawave panel's through the backend.
class PanelSync : public QObject {
    Q_OBJECT
public:
    PanelSync(const AppConfig &config, AppDio *dio, AdminTokens *tokens, QObject *parent = nullptr);
    ~PanelSync() override;

    // Brings the account `name` on `panel`, the `index`th of the list, to `limit`
    // (nothing: premium, no limit) and gives what the panel holds of it. A failure is
    // logged and ends the panel's turn with what was read before it.
    QCoro::Task<PanelShare> sync(MarzbanServerConfig panel, int index, QString name, PremiumVerdict premium,
                                 std::optional<qint64> limit);

private:
    struct PanelAnswer {
        HttpResponse response;
        QString token; // the admin token that read the account
    };

    // One read of the account; a failure of the panel client is handed back in `failure`.
    QCoro::Task<std::optional<PanelAnswer>> getAccount(MarzbanServerConfig panel, QString name, QString token,
                                                       std::optional<HttpFailure> *failure);
    QCoro::Task<std::optional<PanelAnswer>> attemptSync(MarzbanServerConfig panel, int index, QString name,
                                                        QByteArray creationBody, QString token, bool isRetry);
    QCoro::Task<> syncMarzbanPanel(MarzbanServerConfig panel, int index, QString name, PremiumVerdict premium,
                                   std::optional<qint64> limit, PanelShare *share);
    QCoro::Task<QJsonObject> syncRemnawaveUser(int index, qint64 limit, QString name);

    AppDio *m_dio;
    AdminTokens *m_tokens;
    PanelClients m_clients;
};

} // namespace kivo

#pragma once

#include "backend/http_client.h"
#include "core/app_config.h"
#include "core/async.h"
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

// What a creation or an update of a panel account sends: the premium verdict, and the
// limit it gives (nothing: premium, no limit).
struct PanelTerms {
    PremiumVerdict premium = PremiumVerdict::Unknown;
    std::optional<qint64> limit;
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

    // Brings the account `name` on `panel`, the `index`th of the list, to the limit of
    // `terms` and gives what the panel holds of it. The account is read at once; the turn
    // waits for `terms` only to decide on a creation or an update, and changes nothing
    // when they could not be had (the run then fails). A failure is logged and ends the
    // panel's turn with what was read before it.
    QCoro::Task<PanelShare> sync(MarzbanServerConfig panel, int index, QString name, SharedResult<PanelTerms> terms);
    // Every panel's turn at once, beside the others, and the shares in the panels' order
    // whatever order the turns end in. Entries of one panel (the same address: one
    // account) take their turns one after another, in the list's order, as each may
    // build on what the one before made.
    QCoro::Task<QList<PanelShare>> syncAll(QList<MarzbanServerConfig> panels, QString name,
                                           SharedResult<PanelTerms> terms);
    // Opens the connections of the Marzban panels among `panels` ahead of their turns.
    void warmUp(const QList<MarzbanServerConfig> &panels);

private:
    struct PanelAnswer {
        HttpResponse response;
        QString token; // the admin token that read the account
    };

    // One read of the account; a failure of the panel client is handed back in `failure`.
    QCoro::Task<std::optional<PanelAnswer>> getAccount(MarzbanServerConfig panel, QString name, QString token,
                                                       std::optional<HttpFailure> *failure);
    QCoro::Task<std::optional<PanelAnswer>> attemptSync(MarzbanServerConfig panel, int index, QString name,
                                                        SharedResult<PanelTerms> terms, QString token, bool isRetry);
    QCoro::Task<> syncMarzbanPanel(MarzbanServerConfig panel, int index, QString name, SharedResult<PanelTerms> terms,
                                   PanelShare *share);
    // The turns of the panels at `indexes` of `panels`, one after another.
    QCoro::Task<QList<PanelShare>> syncInTurn(QList<MarzbanServerConfig> panels, QList<int> indexes, QString name,
                                              SharedResult<PanelTerms> terms);
    // The terms once known; nothing when they could not be had.
    QCoro::Task<std::optional<PanelTerms>> termsOf(SharedResult<PanelTerms> terms);
    QCoro::Task<QJsonObject> syncRemnawaveUser(int index, qint64 limit, QString name);

    AppDio *m_dio;
    AdminTokens *m_tokens;
    PanelClients m_clients;
};

} // namespace kivo

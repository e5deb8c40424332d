#include "services/marzban_service.h"

#include "core/async.h"
#include "core/failures.h"
#include "core/timing.h"
#include "platform/settings_store.h"
#include "services/panel_log.h"
#include "services/panel_sync.h"
#include "services/premium_check.h"

#include <utility>

namespace kivo {

namespace {
using panel::log;
using panel::logPrefix;
} // namespace

MarzbanService::MarzbanService(const AppConfig &config, SettingsStore *store, AppDio *dio, AccountsClient *accounts,
                               DocumentDatabase *database, QObject *parent)
    : QObject(parent), m_config(config), m_store(store), m_tokens(new AdminTokens(store, dio, this)),
      m_user(new PanelUser(store, accounts, this)), m_premium(new PremiumCheck(config, accounts, database, m_user, this)),
      m_sync(new PanelSync(config, dio, m_tokens, this)), m_loads(new ServerLoads(dio, this))
{
    connect(m_user, &PanelUser::switched, this, [this] {
        m_lastUser.reset();
        Q_EMIT userChanged();
    });
    connect(m_user, &PanelUser::linkDropped, this, &MarzbanService::changed);
    // An index that could not be read at start (the settings' key could not be had) is
    // read once it can; until then every synchronisation fails at init().
    if (store) {
        connect(store, &SettingsStore::unsealed, this, [this] {
            spawn(this, [this] { return restoreLinkIndex(); }, logPrefix() + QStringLiteral("Init failed"));
        });
    }
    spawn(this, [this] { return init(); }, logPrefix() + QStringLiteral("Init failed"));
}

QCoro::Task<> MarzbanService::restoreLinkIndex()
{
    co_await init();
    Q_EMIT changed();
}

MarzbanService::~MarzbanService() = default;

// Arguments of co_await expressions are named locals throughout: GCC 12 mishandles
// temporaries there (double destruction, rejected literals).
QCoro::Task<> MarzbanService::init()
{
    const QString key = QString::fromLatin1(kLinkIndexKey);
    const std::optional<QString> stored = co_await m_store->read(key);
    if (!stored)
        co_return;
    bool ok = false;
    const int index = stored->toInt(&ok, 10);
    if (ok) {
        m_currentLinkIndex = index;
        co_return;
    }
    // A broken value must not fail every synchronisation from now on.
    log(QStringLiteral("Stored link index is not a number, using 0"));
    m_currentLinkIndex = 0;
    try {
        const QString zero = QStringLiteral("0");
        co_await m_store->write(key, zero);
    } catch (const std::exception &e) {
        log(QStringLiteral("Could not overwrite the stored link index: ") + errorText(e));
    }
}

void MarzbanService::updateServers(const QList<MarzbanServerConfig> &servers)
{
    m_servers = servers;
    QStringList names;
    for (const MarzbanServerConfig &panel : servers)
        names << panel.name;
    m_tokens->setPanels(names);
    Q_EMIT changed();
}

void MarzbanService::warmUpPanels()
{
    m_sync->warmUp(m_servers);
}

void MarzbanService::warmUpBackend()
{
    m_premium->warmUp();
}

QCoro::Task<> MarzbanService::invalidateToken()
{
    co_await m_tokens->forgetAll();
}

QCoro::Task<> MarzbanService::onUserChanged(std::optional<QString> uid)
{
    m_user->report(uid);
    const SerialGate::Pass pass = co_await m_syncGate.acquire(this);
    co_await m_user->adoptReported(std::move(uid));
}

QCoro::Task<std::optional<QString>> MarzbanService::cachedLink()
{
    const QString key = QString::fromLatin1(kLinkKey);
    co_return co_await m_store->read(key);
}

QCoro::Task<> MarzbanService::saveLink(QString link)
{
    // A panel's links are a few hundred characters; one of megabytes would bloat the
    // settings file and be read back at every start. The link itself is not logged.
    if (link.size() > kMaxStoredLinkLength) {
        log(QStringLiteral("Connection link of %1 characters not stored (the limit is %2)")
                .arg(link.size())
                .arg(kMaxStoredLinkLength));
        co_return;
    }
    const QString key = QString::fromLatin1(kLinkKey);
    co_await m_store->write(key, link);
}

QCoro::Task<> MarzbanService::setLinkIndex(int index)
{
    m_currentLinkIndex = index;
    const QString key = QString::fromLatin1(kLinkIndexKey);
    const QString value = QString::number(index);
    co_await m_store->write(key, value);
    Q_EMIT changed();
}

QCoro::Task<> MarzbanService::fetchServerLoads()
{
    const int count = int(m_servers.size());
    co_await m_loads->fetch(count);
    Q_EMIT changed();
}

QCoro::Task<MarzbanUser> MarzbanService::syncUser(bool hasPremium, std::optional<qint64> freeLimitOverride)
{
    const timing::Step step("panel sync");
    const SerialGate::Pass pass = co_await m_syncGate.acquire(this);
    co_return co_await runSync(hasPremium, freeLimitOverride);
}

QCoro::Task<PanelTerms> MarzbanService::premiumTerms(bool hasPremium, std::optional<QString> uid,
                                                     qint64 freeLimit)
{
    PremiumVerdict premium = hasPremium ? PremiumVerdict::Yes : PremiumVerdict::No;
    if (uid && !hasPremium)
        premium = co_await m_premium->check(*uid);
    if (premium == PremiumVerdict::Unknown)
        log(QStringLiteral("Premium state unknown, no limit will be lowered"));
    const std::optional<qint64> limit = premium == PremiumVerdict::Yes ? std::nullopt : std::optional<qint64>(freeLimit);
    co_return PanelTerms{premium, limit};
}

QCoro::Task<MarzbanUser> MarzbanService::runSync(bool hasPremium, std::optional<qint64> freeLimitOverride)
{
    co_await init();
    const QString name = co_await m_user->name();
    const std::optional<QString> uid = co_await m_user->userId();

    // The panels' account reads need no premium state, only a creation or an update does:
    // the panels' turns start now, beside the premium check, and wait for its verdict
    // where they must.
    const SharedResult<PanelTerms> terms(premiumTerms(hasPremium, uid, freeLimitOverride.value_or(kDefaultFreeLimit)));
    // A list that arrives during the run applies to the next one.
    const QList<MarzbanServerConfig> panels = m_servers;
    const QList<PanelShare> shares = co_await m_sync->syncAll(panels, name, terms);
    MarzbanUser user;
    for (int i = 0; i < shares.size(); ++i)
        addShare(user, shares.at(i), i);
    // A verdict that could not be had (the stored session unreadable) fails the run; the
    // turns then changed nothing.
    co_await terms.wait(this);

    // The account may have changed while the panels answered: this result is then the
    // previous user's and must not land for the new one.
    const bool current = co_await m_user->stillCurrent(uid);
    if (!current) {
        log(QStringLiteral("The user changed during the synchronisation, its result is dropped"));
        throw AppException(QStringLiteral("The user changed during the synchronisation"));
    }

    m_lastUser = user;
    Q_EMIT changed();
    co_return user;
}

} // namespace kivo

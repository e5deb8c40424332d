#include "app/startup.h"

#include "core/failures.h"
#include "core/log.h"
#include "services/auth_service.h"
#include "services/lang_service.h"
#include "services/remote_config_service.h"
#include "services/vpn_provider.h"

#include <QCoreApplication>

namespace kivo {

Startup::Startup(AppConfig config, bool desktop, QObject *parent)
    : QObject(parent), m_config(std::move(config)), m_withDesktop(desktop)
{
    m_single.showWindow = [this] {
        if (m_desktop) {
            m_desktop->window().show();
            m_desktop->window().focus();
        }
    };
}

Startup::~Startup() = default;

QCoro::Task<> Startup::run()
{
    try {
        if (!co_await m_single.ensure()) {
            QCoreApplication::exit(0);
            co_return;
        }
    } catch (...) {
    }

    m_tree = std::make_unique<ServiceTree>(m_config, ServicePlatform::forThisComputer(m_config));
    bool configLoaded = false;
    try {
        m_tree->startBackend();
        configLoaded = co_await m_tree->remoteConfigService().init();
    } catch (const std::exception &e) {
        Log::line(QStringLiteral("Main: Firebase error: ") + errorText(e));
        configLoaded = false;
    }
    m_tree->setConfigLoaded(configLoaded);

    // What the root looks up on its first pass: the language, the account, the provider.
    m_tree->langService();
    m_tree->authService();
    VpnProvider &vpn = m_tree->vpnProvider();
    if (m_withDesktop) {
        try {
            m_desktop = std::make_unique<Desktop>(&m_tree->remoteConfigService());
            co_await m_desktop->init(&vpn);
        } catch (const std::exception &e) {
            Log::line(QStringLiteral("Main: desktop integration failed: ") + errorText(e));
        }
    }
    Log::line(QStringLiteral("Main: started (configLoaded: %1)").arg(configLoaded ? QStringLiteral("true") : QStringLiteral("false")));
    Q_EMIT ready(configLoaded);
}

} // namespace kivo

#pragma once

#include "core/app_config.h"

#include <QString>

#include <functional>

namespace kivo {

class AuthService;
class BonusService;
class ChatService;
class DesktopService;
class DeviceService;
class LangService;
class MarzbanService;
class PaymentService;
class RemoteConfigService;
class UpdateService;
class VpnProvider;

// What the screens reach: the shared services, handed down from the root to each screen.
struct ScreenServices {
    LangService &lang;
    AuthService &auth;
    MarzbanService &marzban;
    RemoteConfigService &remoteConfig;
    BonusService &bonus;
    ChatService &chat;
    DeviceService &devices;
    VpnProvider &vpn;
    UpdateService &update;
    PaymentService &payment;
    // The desktop integration; null where there is none (tests).
    DesktopService *desktop = nullptr;
    // Leaves the app: disconnects first, within bounds, then ends with exit code 0.
    std::function<void()> exitApp;
    // The operator's two payment documents (configuration); empty opens nothing.
    QString paymentPrivacyUrl;
    QString paymentTermsUrl;
    // The public resolvers the DNS choice offers, as the configuration names them.
    struct Resolvers {
        QString cloudflare, google, quad9;
        static Resolvers fromConfig(const AppConfig &config);
    };
    Resolvers resolvers = Resolvers::fromConfig(AppConfig());
};

// The Russian text when the language is "ru", the English one otherwise.
QString pickText(const LangService &lang, const QString &ru, const QString &en);
bool isRussian(const LangService &lang);

} // namespace kivo

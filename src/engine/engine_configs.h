#pragma once

#include "engine/ordered_json.h"

#include <QString>
#include <QStringList>

namespace kivo {

// Build settings the configurations depend on.
struct EngineConfigSettings {
    // REALITY server name when the link names none.
    QString realityServerName = QStringLiteral("www.microsoft.com");
};

// The local ports both engines listen on (loopback only).
inline constexpr int kSocksPort = 10808;
inline constexpr int kHttpPort = 10809;
inline constexpr int kApiPort = 15490;

// xray configuration for a VLESS link. A link that cannot be read gives an empty object;
// one whose transport ("type") the configuration cannot express (anything but tcp, ws and
// grpc) throws AppException naming it, since an engine started without that transport's
// settings would come up and never reach the server.
JsonValue generateXrayConfig(const QString &link, const QStringList &bypassDomains,
                             const EngineConfigSettings &settings = {});

// sing-box configuration for a Hysteria2 link ("hysteria2://" or "hy2://"). Throws
// AppException with the parser's message when the link cannot be read.
JsonValue generateSingBoxConfig(const QString &link, const QStringList &bypassDomains);

// The link's user id or password (its user-info part); empty when it cannot be read.
QString linkCredential(const QString &link);

// True when `link` is for sing-box rather than xray (the scheme is case-sensitive).
bool isSingBoxLink(const QString &link);

} // namespace kivo

#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace kivo {

// Order is fixed: the index of a value is its number.
enum class VpnStatus { disconnected, connecting, connected, disconnecting, error };
enum class PanelType { marzban, remnawave };
enum class VpnProtocol { vless, hysteria2 };

// The name of a status, which is also its key in the language table.
QString vpnStatusName(VpnStatus status);

// One snapshot of the connection meters; replaced as a whole.
struct VpnStats {
    qint64 download = 0;
    qint64 upload = 0;
    int ping = 0;

    static constexpr qint64 kMaxCounter = 26214400;
    static const VpnStats zero;
    bool operator==(const VpnStats &) const = default;
};

// The user's account merged over all configured panels.
struct MarzbanUser {
    QString status = QStringLiteral("active");
    // Every panel's links, joined in panel order.
    QStringList links;
    // Beside each link, the index of the panel (in the server list of the sync) it came
    // from: a panel may give several links, or none.
    QList<int> linkPanels;
    qint64 usedTraffic = 0;

    QString usedFormatted() const;
};

// Formats a byte count the way the traffic meters show it ("512B", "1.5KB", "1.50MB", "5.00GB").
QString formatBytes(qint64 bytes);

// One proxy panel from the remote configuration list "marzban_servers".
struct MarzbanServerConfig {
    QString name = QStringLiteral("Unknown");
    QString url;
    QStringList inbounds{QStringLiteral("VLESS TCP REALITY")};
    PanelType panel = PanelType::marzban;
    bool isPremium = false;

    static MarzbanServerConfig fromMap(const QVariantMap &map);
};

// The protocol family named by a server's "protocol" key.
VpnProtocol protocolFromText(const QString &text);

// One signed-in device of the user.
struct DeviceSession {
    QString id;
    QString deviceName = QStringLiteral("Unknown");
    QString os = QStringLiteral("Unknown");
    QDateTime lastActive;
    bool isCurrent = false;
};

// One support-chat message.
struct ChatMessage {
    QString text;
    QDateTime timestamp;
    bool isAdmin = false;
};

// One open chat in the administrators' list.
struct UserChatSummary {
    QString uid;
    QString email = QStringLiteral("No Email");
    QString referralCode = QStringLiteral("Unknown");
};

// A payment created by the payment service.
struct PlategaPayment {
    QString transactionId;
    QString url;
};

} // namespace kivo

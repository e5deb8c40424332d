#pragma once

#include <QSet>
#include <QString>
#include <QStringList>

namespace kivo {

// What of the engine's output may reach our log, which the user exports for support.
// The engines name the destinations of the user's traffic in their access lines and in
// many warnings ("failed to read response from HOST:PORT", "default route for
// tcp:HOST:PORT", "failed to lookup ip for domain HOST"): access lines are dropped, and
// in every other line each host name, address, port and URL is replaced by "[hidden]".
// What the program itself set up stays readable, since start-up and configuration errors
// name it: the server of the link in use (its address and TLS name), the engine's local
// ports, the engine's files and the engines' own package names.
class EngineOutputFilter {
public:
    // `ownHosts`: host names or addresses that stay readable, with any port.
    explicit EngineOutputFilter(const QStringList &ownHosts = {});
    // For an engine started with `link`: its server's address and the names it is reached
    // by, and `more` (a default TLS name of the configuration).
    static EngineOutputFilter forLink(const QString &link, const QStringList &more = {});

    // `piece` as it may be logged, trimmed; empty when it held only access lines.
    QString filtered(const QString &piece) const;
    // Logs `prefix` and the filtered piece; nothing when the piece held only access lines.
    void log(const QString &prefix, const QString &piece) const;

    // `piece` without its access lines, trimmed.
    static QString withoutAccessLines(const QString &piece);

    static constexpr const char *kHidden = "[hidden]";

private:
    QString hideDestinations(const QString &line) const;
    bool isOwn(const QString &token, const QString &after) const;

    QSet<QString> m_own; // lower case, IPv6 without brackets
};

} // namespace kivo

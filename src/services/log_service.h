#pragma once

#include <QString>

#include <optional>

namespace kivo {

class Share;

// Log export: the lines kivo::Log keeps (secrets already masked) go into
// "kivo_vpn_logs.txt" in a folder of the temporary folder that only the user can open,
// and the file is handed to the desktop's share facility.
class LogService {
public:
    LogService() = delete;

    // Never throws: a failure is logged as "Error exporting logs: " and the error. The
    // file's path once it is written (also when the share facility then fails, since the
    // user can still take the file from there); nothing when it could not be written.
    static std::optional<QString> exportLogs();
    // The same with a given share facility and temporary folder.
    static std::optional<QString> exportLogs(Share &share, const QString &tempFolder);

    // The file's path for `tempFolder`.
    static QString exportPath(const QString &tempFolder);

    static constexpr auto kFileName = "kivo_vpn_logs.txt";
    static constexpr auto kShareText = "Kivo VPN Logs";
};

} // namespace kivo

#pragma once

#include <QString>

namespace kivo {

class Share;

// Log export: the lines kivo::Log keeps (secrets already masked) go into
// "kivo_vpn_logs.txt" in a folder of the temporary folder that only the user can open,
// and the file is handed to the desktop's share facility.
class LogService {
public:
    LogService() = delete;

    // Never throws: a failure is logged as "Error exporting logs: " and the error.
    static void exportLogs();
    // The same with a given share facility and temporary folder.
    static void exportLogs(Share &share, const QString &tempFolder);

    // The file's path for `tempFolder`.
    static QString exportPath(const QString &tempFolder);

    static constexpr auto kFileName = "kivo_vpn_logs.txt";
    static constexpr auto kShareText = "Kivo VPN Logs";
};

} // namespace kivo

#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

namespace kivo {

// One line per event on the console, also kept in memory (bounded) so that the user
// can export them. Secrets must never be passed in; as a second line of defence the
// user-info part of every link ("scheme://USER@host") and every text registered with
// registerSecret() are masked in any line that still carries them.
class Log {
public:
    static void line(const QString &text);

    // Masks every later occurrence of `secret` in log lines. Texts under four characters
    // are ignored: masking them would mangle ordinary words.
    static void registerSecret(const QString &secret);

    // The kept lines, oldest first.
    static QStringList lines();
    static void clear();

    // Console output on or off (tests turn it off to keep their output readable).
    static void setConsoleEnabled(bool enabled);

    static constexpr int kMaxLines = 5000;
};

// A URL as it may appear in a log line: scheme, host, port and path only.
QString redactUrl(const QUrl &url);
QString redactUrl(const QString &url);

} // namespace kivo

#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

namespace kivo {

// One line per event on the console, also kept in memory (bounded) so that the user
// can export them. Secrets must never be passed in; as a second line of defence the
// user-info part of every link ("scheme://USER@host") and every token registered with
// registerSecret() are masked in any line that still carries them.
class Log {
public:
    static void line(const QString &text);

    // Masks every later occurrence of `secret` in log lines where it stands as a whole
    // token (not inside a longer word). Only for long random texts, tokens and keys:
    // texts under 16 characters or with blanks are ignored, since masking such a text
    // would mangle ordinary words and show what it is to anyone reading the log.
    // Passwords are never registered: no line may carry one in the first place.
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

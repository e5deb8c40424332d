#include "core/log.h"

#include <QMutex>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <cstdio>
#include <deque>

namespace kivo {
namespace {

struct LogState {
    QMutex mutex;
    std::deque<QString> lines;
    QSet<QString> secrets;
    bool console = true;
};

LogState &state()
{
    static LogState s;
    return s;
}

// Tokens and keys are long and random; anything shorter could be an ordinary word.
constexpr int kMinSecretLength = 16;

// What a token is made of: a secret next to one of these is part of a longer word.
bool isTokenChar(QChar c)
{
    return c.isLetterOrNumber() || c == QLatin1Char('-') || c == QLatin1Char('_');
}

// Masks `secret` where it stands as a whole token, never inside other text.
void maskWhole(QString &line, const QString &secret)
{
    const QString mask = QStringLiteral("***");
    qsizetype at = line.indexOf(secret);
    while (at >= 0) {
        const qsizetype end = at + secret.size();
        const bool whole = (at == 0 || !isTokenChar(line.at(at - 1))) && (end == line.size() || !isTokenChar(line.at(end)));
        if (whole) {
            line.replace(at, secret.size(), mask);
            at = line.indexOf(secret, at + mask.size());
        } else {
            at = line.indexOf(secret, at + 1);
        }
    }
}

// The user-info part of a link ("scheme://USERINFO@host..."): the credential of every
// connection link, whatever its length, and the password of any other URL.
const QRegularExpression &userInfoPattern()
{
    static const QRegularExpression re(QStringLiteral("([A-Za-z][A-Za-z0-9+.-]*://)[^\\s/?#@]+@"));
    return re;
}

} // namespace

void Log::line(const QString &text)
{
    auto &s = state();
    QMutexLocker lock(&s.mutex);
    QString masked = text;
    masked.replace(userInfoPattern(), QStringLiteral("\\1***@"));
    for (const QString &secret : std::as_const(s.secrets))
        maskWhole(masked, secret);
    if (s.console) {
        const QByteArray utf8 = masked.toUtf8();
        std::fwrite(utf8.constData(), 1, size_t(utf8.size()), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    s.lines.push_back(masked);
    while (s.lines.size() > size_t(kMaxLines))
        s.lines.pop_front();
}

void Log::registerSecret(const QString &secret)
{
    if (secret.size() < kMinSecretLength || std::any_of(secret.begin(), secret.end(), [](QChar c) { return c.isSpace(); }))
        return;
    auto &s = state();
    QMutexLocker lock(&s.mutex);
    s.secrets.insert(secret);
}

QStringList Log::lines()
{
    auto &s = state();
    QMutexLocker lock(&s.mutex);
    return QStringList(s.lines.begin(), s.lines.end());
}

void Log::clear()
{
    auto &s = state();
    QMutexLocker lock(&s.mutex);
    s.lines.clear();
}

void Log::setConsoleEnabled(bool enabled)
{
    auto &s = state();
    QMutexLocker lock(&s.mutex);
    s.console = enabled;
}

QString redactUrl(const QUrl &url)
{
    if (!url.isValid())
        return QStringLiteral("<invalid url>");
    return url.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment)
        .toString(QUrl::FullyEncoded);
}

QString redactUrl(const QString &url)
{
    return redactUrl(QUrl(url));
}

} // namespace kivo

// Stands in for the xray executable in tests: takes "run -c FILE" like xray, drops the
// "quic" sniffing entry that v2ray 4.34 rejects, and runs Debian's v2ray on the result
// with the working folder as its asset folder (for geoip.dat). It stays the parent of
// v2ray, so the process the client started is the one that serves, and v2ray dies with it.
//
// Started under the name "sing-box" it records its arguments in ".invocation" in the
// working folder and exits with code 3: no sing-box engine exists here. With
// KIVO_ADAPTER_IGNORE_TERM set it ignores the terminate signal, as a stuck engine would.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

pid_t g_child = -1;

void forward(int sig)
{
    if (g_child > 0)
        ::kill(g_child, sig);
}

QJsonValue dropQuic(const QJsonValue &v)
{
    if (v.isArray()) {
        QJsonArray out;
        for (const QJsonValue &item : v.toArray()) {
            if (item != QJsonValue(QStringLiteral("quic")))
                out.append(dropQuic(item));
        }
        return out;
    }
    if (v.isObject()) {
        QJsonObject o = v.toObject();
        for (auto it = o.begin(); it != o.end(); ++it)
            it.value() = dropQuic(it.value());
        return o;
    }
    return v;
}

} // namespace

int main(int argc, char **argv)
{
    const QString self = QFileInfo(QString::fromLocal8Bit(argv[0])).fileName();
    if (self.startsWith(QLatin1String("sing-box"))) {
        QFile f(QStringLiteral(".invocation"));
        if (f.open(QIODevice::WriteOnly)) {
            for (int i = 1; i < argc; ++i)
                f.write(QByteArray(argv[i]) + '\n');
        }
        std::fprintf(stderr, "sing-box stand-in: no Hysteria2 engine here\n");
        return 3;
    }

    if (argc != 4 || QByteArray(argv[1]) != "run" || QByteArray(argv[2]) != "-c") {
        std::fprintf(stderr, "usage: %s run -c FILE\n", argv[0]);
        return 64;
    }
    QFile in(QString::fromLocal8Bit(argv[3]));
    if (!in.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", argv[3]);
        return 66;
    }
    const QJsonDocument doc = QJsonDocument::fromJson(in.readAll());
    QByteArray adapted = QJsonDocument(dropQuic(doc.object()).toObject()).toJson(QJsonDocument::Compact);
    if (doc.object().isEmpty())
        adapted = "{}";
    const QString adaptedPath = QDir::current().absoluteFilePath(QStringLiteral(".v2ray-config.json"));
    QFile out(adaptedPath);
    if (!out.open(QIODevice::WriteOnly) || out.write(adapted) != adapted.size())
        return 73;
    out.close();

    ::setenv("V2RAY_LOCATION_ASSET", QDir::currentPath().toLocal8Bit().constData(), 1);
    const QByteArray path = adaptedPath.toLocal8Bit();

    g_child = ::fork();
    if (g_child < 0)
        return 71;
    if (g_child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() == 1)
            ::_exit(70);
        ::execlp("v2ray", "v2ray", "-config", path.constData(), static_cast<char *>(nullptr));
        ::_exit(127);
    }
    std::signal(SIGTERM, std::getenv("KIVO_ADAPTER_IGNORE_TERM") ? SIG_IGN : forward);
    std::signal(SIGINT, forward);
    int status = 0;
    while (::waitpid(g_child, &status, 0) < 0) {
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}

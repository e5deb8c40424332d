// The panel service's trust in a panel's certificate on Windows, for the tests under Wine.
// "panel_trust_probe sync URL CA_FILE TOKEN" synchronises one user with the Marzban panel
// at URL (the admin token TOKEN already stored, CA_FILE as "panel_ca_file", "-" for none),
// then prints "links: N" and the service's log lines, each after "log: ". A panel the
// service does not trust is never sent the token and gives no links.
// "panel_trust_probe chain CERT_FILE CA_FILE HOST" asks the system's chain engine alone
// whether the certificate in CERT_FILE, served as HOST, chains to the CA in CA_FILE, and
// prints "trusted" or "refused: " and the reason.
#include "core/log.h"
#include "platform/memory_settings_store.h"
#include "platform/own_ca_check.h"
#include "services/app_dio.h"
#include "services/marzban_service.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QFile>
#include <QTimer>

#include <cstdio>
#include <optional>

using namespace kivo;

namespace {

class NoIdToken : public IdTokenProvider {
public:
    QCoro::Task<std::optional<QString>> getSafeIdTokenForService(bool) override { co_return std::nullopt; }
};

QList<QSslCertificate> certificatesIn(const QString &file)
{
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? QSslCertificate::fromData(f.readAll(), QSsl::Pem) : QList<QSslCertificate>{};
}

int chain(const QStringList &args)
{
    QString why;
    if (OwnCaCheck::chainTrusted(certificatesIn(args[2]), certificatesIn(args[3]), args[4], &why))
        std::printf("trusted\n");
    else
        std::printf("refused: %s\n", qPrintable(why));
    return 0;
}

QCoro::Task<> sync(QStringList args)
{
    args.removeAt(1);
    AppConfig config;
    // No backend: the premium check and any token refresh fail at once.
    config.functionsUrl = QStringLiteral("http://127.0.0.1:1");
    config.projectId = QStringLiteral("demo-kivo");
    config.firestoreOrigin = QStringLiteral("http://127.0.0.1:1");
    if (args[2] != QLatin1String("-"))
        config.panelCaFile = args[2];
    MemorySettingsStore store;
    store.values.insert(QStringLiteral("mz_token_0"), args[3]);
    store.values.insert(QStringLiteral("mz_username"), QStringLiteral("uwineprobe"));
    NoIdToken tokens;
    AppDio dio(config, &tokens);
    MarzbanService service(config, &store, &dio);
    MarzbanServerConfig panel;
    panel.name = QStringLiteral("Probe panel");
    panel.url = args[1];
    service.updateServers({panel});
    int code = 0;
    try {
        const MarzbanUser user = co_await service.syncUser(false);
        std::printf("links: %lld\n", static_cast<long long>(user.links.size()));
    } catch (const std::exception &e) {
        std::printf("failed: %s\n", e.what());
        code = 2;
    }
    for (const QString &line : Log::lines())
        std::printf("log: %s\n", qPrintable(line));
    std::fflush(stdout);
    QCoreApplication::exit(code);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 5 && args[1] == QLatin1String("chain"))
        return chain(args);
    if (args.size() != 5 || args[1] != QLatin1String("sync")) {
        std::printf("usage: panel_trust_probe sync URL CA_FILE|- TOKEN | chain CERT_FILE CA_FILE HOST\n");
        return 64;
    }
    Log::setConsoleEnabled(false);
    std::optional<QCoro::Task<>> task;
    QTimer::singleShot(0, &app, [&] { task.emplace(sync(args)); });
    return app.exec();
}

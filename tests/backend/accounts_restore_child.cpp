// A second process over the same store: restores the signed-in user and prints what it
// found (never the token itself, only its SHA-256).
#include "backend/accounts_client.h"
#include "core/log.h"
#include "peers/json_file_store.h"
#include "support/wait.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    kivo::Log::setConsoleEnabled(false);
    const QStringList args = app.arguments(); // store accounts-origin secure-token-origin api-key
    kivo::AppConfig config;
    config.accountsOrigin = args.value(2);
    config.secureTokenOrigin = args.value(3);
    config.apiKey = args.value(4);
    kivo::test::JsonFileStore store(args.value(1));
    kivo::AccountsClient client(config, &store);
    // The parent test expects exactly one authStateChanged from restore, whether or not a stored
    // user is found; connecting before restore() starts ensures that first emission is counted.
    int states = 0;
    QObject::connect(&client, &kivo::AccountsClient::authStateChanged, [&states] { ++states; });
    kivo::test::wait(client.restore());
    QJsonObject out{{"states", states}, {"signedIn", bool(client.currentUser())}};
    if (const auto &u = client.currentUser()) {
        out.insert("uid", u->uid);
        out.insert("email", u->email);
        out.insert("emailVerified", u->emailVerified);
        // A non-forced getIdToken hands out the cached token while it is still fresh, so this hash
        // equals the one the parent took before exiting.
        const QString token = kivo::test::wait(client.getIdToken(false));
        out.insert("tokenSha", QString::fromLatin1(QCryptographicHash::hash(token.toUtf8(), QCryptographicHash::Sha256).toHex()));
    }
    // Writes a single compact JSON object to stdout, which the parent parses whole. The exit code
    // is 0 even when no user was restored.
    std::fputs(QJsonDocument(out).toJson(QJsonDocument::Compact).constData(), stdout);
    return 0;
}

#pragma once
// What the panel tests share: the functions peer (admin tokens, Remnawave, loads), the
// panel peer over HTTPS, an in-memory settings store and the service under test.

#include "backend/id_token_provider.h"
#include "core/log.h"
#include "panel/panel_peer.h"
#include "peers/functions_peer.h"
#include "peers/peer_process.h"
#include "platform/memory_settings_store.h"
#include "services/app_dio.h"
#include "services/marzban_service.h"
#include "support/wait.h"

#include <QJsonDocument>
#include <QTest>

#include <memory>

namespace kivo::test {

inline constexpr qint64 kGiB = 1073741824;
inline constexpr qint64 kFreeLimit = 10 * kGiB;

// The ID token the functions peer accepts for the calls the panel service makes.
class FixedIdToken : public IdTokenProvider {
public:
    static QString token() { return QStringLiteral("functions-id-token-for-panel-tests-7c1e"); }
    QCoro::Task<std::optional<QString>> getSafeIdTokenForService(bool) override { co_return token(); }
};

struct PanelFixture {
    FunctionsPeer functions;
    PanelPeer panel;
    FixedIdToken idTokens;
    std::unique_ptr<AppDio> dio;
    std::unique_ptr<MemorySettingsStore> store;
    // A port nothing listens on: the document database for tests that must not reach one.
    quint16 closedPort = freeLoopbackPort();

    bool start(QString *error)
    {
        Log::setConsoleEnabled(qEnvironmentVariableIsSet("KIVO_TEST_LOG"));
        if (!functions.start()) {
            *error = QStringLiteral("functions peer did not start");
            return false;
        }
        functions.acceptToken(FixedIdToken::token());
        if (!panel.start(error))
            return false;
        AppConfig c;
        c.functionsUrl = functions.baseUrl();
        dio = std::make_unique<AppDio>(c, &idTokens);
        return true;
    }

    // Between test functions: no accounts, scripts, calls or stored values.
    void reset()
    {
        functions.clearScripts();
        functions.clearCalls();
        panel.clearScripts();
        panel.clearRequests();
        panel.clearUsers();
        panel.revokeTokens();
        panel.setLinkTemplates({});
        // The functions peer's default admin token for panel i is "panel-admin-token-<i>".
        panel.acceptToken(QStringLiteral("panel-admin-token-0"));
        panel.acceptToken(QStringLiteral("panel-admin-token-1"));
        panel.acceptToken(QStringLiteral("panel-admin-token-2"));
        store = std::make_unique<MemorySettingsStore>();
        Log::clear();
    }

    AppConfig config() const
    {
        AppConfig c;
        c.functionsUrl = functions.baseUrl();
        c.projectId = QStringLiteral("demo-kivo");
        c.firestoreOrigin = QStringLiteral("http://127.0.0.1:%1").arg(closedPort);
        c.panelCaFile = panel.caFile();
        return c;
    }

    static MarzbanServerConfig marzban(const QString &name, const QString &url)
    {
        MarzbanServerConfig s;
        s.name = name;
        s.url = url;
        return s;
    }
    static MarzbanServerConfig remnawave(const QString &name)
    {
        MarzbanServerConfig s;
        s.name = name;
        s.panel = PanelType::remnawave;
        return s;
    }

    void storeSession(const QJsonObject &session)
    {
        store->values.insert(QStringLiteral("mz_manual_session"),
                             QString::fromUtf8(QJsonDocument(session).toJson(QJsonDocument::Compact)));
    }

    // Log lines of the panel service that start with `prefix`.
    static QStringList linesStartingWith(const QString &prefix)
    {
        QStringList out;
        for (const QString &l : Log::lines()) {
            if (l.startsWith(prefix))
                out << l;
        }
        return out;
    }
};

} // namespace kivo::test

// The premium check before a synchronisation, against the real Firestore and Auth emulators.
#include "panel_fixture.h"

#include "backend/accounts_client.h"
#include "backend/document_database.h"
#include "backend/firestore_rest.h"
#include "backend/firestore_values.h"
#include "peers/emulators.h"

#include <QJsonArray>

using namespace kivo;
using namespace kivo::test;

namespace {

const QJsonValue kNull(QJsonValue::Null);

QCoro::Task<> seed(AppConfig config, QString uid, QJsonObject fields)
{
    const auto client = AppDio::createFresh(nullptr);
    const QStringList path{QStringLiteral("users"), uid};
    co_await FirestoreRest(config).write(*client, path, FirestoreEmulator::ownerToken(), fields);
}

} // namespace

class TestMarzbanPremium : public QObject {
    Q_OBJECT
    PanelFixture f;
    AuthEmulator m_auth;
    FirestoreEmulator m_db;
    MemorySettingsStore m_accountsStore;
    std::unique_ptr<AccountsClient> m_accounts;
    std::unique_ptr<DocumentDatabase> m_database;

    AppConfig config() const
    {
        AppConfig c = emulatorConfig(m_auth.origin(), m_db.origin(), f.functions.baseUrl());
        c.panelCaFile = f.panel.caFile();
        return c;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QString error;
        QVERIFY2(f.start(&error), qPrintable(error));
        QVERIFY2(m_db.start(peersDir() + QStringLiteral("/firestore.rules"), &error), qPrintable(error));
        QVERIFY2(m_auth.start(&error), qPrintable(error));
        m_accounts = std::make_unique<AccountsClient>(config(), &m_accountsStore);
        m_database = std::make_unique<DocumentDatabase>(config(), m_accounts.get());
        wait(m_accounts->createUserWithEmailAndPassword(QStringLiteral("payer@example.com"), QStringLiteral("payer-pass-1")));
    }

    void init()
    {
        f.reset();
        m_db.clear();
    }

    // Premium or not decides the limit of the account made on the panel: none or the free one.
    void premiumCheck_data()
    {
        QTest::addColumn<bool>("signedIn"); // else a stored REST session
        QTest::addColumn<QJsonValue>("fields"); // undefined: no user document
        QTest::addColumn<bool>("premium");
        const QDateTime now = QDateTime::currentDateTimeUtc();
        const QJsonObject yes = fs::booleanValue(true);
        const QJsonValue none(QJsonValue::Undefined);
        for (const bool signedIn : {false, true}) {
            const char *via = signedIn ? "signed in: " : "stored session: ";
            QTest::addRow("%sopen-ended premium", via) << signedIn << QJsonValue(QJsonObject{{"isPremium", yes}}) << true;
            QTest::addRow("%spremium until tomorrow", via)
                << signedIn << QJsonValue(QJsonObject{{"isPremium", yes}, {"premiumUntil", fs::timestampValue(now.addDays(1))}})
                << true;
            QTest::addRow("%spremium that ended", via)
                << signedIn << QJsonValue(QJsonObject{{"isPremium", yes}, {"premiumUntil", fs::timestampValue(now.addDays(-1))}})
                << false;
            QTest::addRow("%snot premium", via) << signedIn << QJsonValue(QJsonObject{{"isPremium", fs::booleanValue(false)}})
                                                << false;
            QTest::addRow("%sisPremium as a text", via)
                << signedIn << QJsonValue(QJsonObject{{"isPremium", fs::stringValue("true")}}) << false;
            // The direct read ignores such an end; the REST read (which follows it) reads
            // a "premiumUntil" without a time stamp as no end at all.
            QTest::addRow("%spremiumUntil of another kind", via)
                << signedIn << QJsonValue(QJsonObject{{"isPremium", yes}, {"premiumUntil", fs::stringValue("2099-01-01")}})
                << true;
            QTest::addRow("%sno user document", via) << signedIn << none << false;
        }
    }

    void premiumCheck()
    {
        QFETCH(bool, signedIn);
        QFETCH(QJsonValue, fields);
        QFETCH(bool, premium);
        const QString uid = signedIn ? m_accounts->currentUser()->uid : QStringLiteral("restSessionUser42");
        if (!signedIn)
            f.storeSession({{"localId", uid}, {"idToken", FirestoreEmulator::ownerToken()}});
        if (fields.isObject())
            wait(seed(config(), uid, fields.toObject()));

        MarzbanService s(config(), f.store.get(), f.dio.get(), signedIn ? m_accounts.get() : nullptr,
                         signedIn ? m_database.get() : nullptr);
        s.updateServers({PanelFixture::marzban("Panel A", f.panel.baseUrl())});
        const MarzbanUser user = wait(s.syncUser(false));

        QCOMPARE(user.links.size(), 1);
        const QStringList lines = f.panel.requestLines();
        QCOMPARE(lines.size(), 2); // read, then create
        const QString name = lines.first().mid(QStringLiteral("GET /api/user/").size());
        QCOMPARE(f.panel.user(name)->value("data_limit"), premium ? kNull : QJsonValue(kFreeLimit));
        QVERIFY(f.linesStartingWith("MarzbanService: Premium state unknown").isEmpty());
        QVERIFY(f.linesStartingWith("MarzbanService: Plugin check failed").isEmpty());
    }
};

QTEST_MAIN(TestMarzbanPremium)
#include "test_marzban_premium.moc"

/*
 * Checks LangService, which loads its language choice from a settings store at construction, then
 * maps text keys to English or Russian text and stores a new choice under "app_lang". Every test
 * builds its service through loaded(), so lookups run only after the start-up read has settled.
 * The tests cover the key table, Russian as the first-start default, a choice that survives a
 * second service on the same store, fallback to the key itself, the mapping of old language codes,
 * and failing reads and writes.
 */
#include "services/lang_service.h"

#include "core/failures.h"
#include "core/log.h"
#include "models/models.h"
#include "platform/memory_settings_store.h"
#include "support/wait.h"

#include <QSignalSpy>
#include <QTest>

using namespace kivo;

class TestLangService : public QObject {
    Q_OBJECT

    // A service whose start-up read has finished.
    static std::unique_ptr<LangService> loaded(SettingsStore *store)
    {
        // The start-up read is asynchronous; when it has not finished yet, wait up to two seconds
        // for the changed signal. On timeout the service is returned anyway, and tests that care
        // check isLoaded themselves.
        auto s = std::make_unique<LangService>(store);
        if (!s->isLoaded()) {
            QSignalSpy spy(s.get(), &LangService::changed);
            spy.wait(2000);
        }
        return s;
    }

private Q_SLOTS:
    void initTestCase() { Log::setConsoleEnabled(false); }

    void table()
    {
        const QStringList keys = LangService::keys();
        // The table holds exactly 51 keys in a fixed order. Comparing against the size of a set
        // built from the same list shows that none of them repeats.
        QCOMPARE(keys.size(), 51);
        QCOMPARE(keys.first(), QStringLiteral("settings"));
        QCOMPARE(keys.last(), QStringLiteral("choose_plan"));
        QCOMPARE(QSet<QString>(keys.begin(), keys.end()).size(), 51);
        for (const QString &k : keys) {
            // qPrintable(k) puts the failing key into the message, so a gap in either language is
            // reported by name.
            QVERIFY2(!LangService::text(QStringLiteral("en"), k).isEmpty(), qPrintable(k));
            QVERIFY2(!LangService::text(QStringLiteral("ru"), k).isEmpty(), qPrintable(k));
        }
        // Every connection state has its text under its own name.
        for (auto st : {VpnStatus::disconnected, VpnStatus::connecting, VpnStatus::connected, VpnStatus::disconnecting,
                        VpnStatus::error})
            QVERIFY(keys.contains(vpnStatusName(st)));
    }

    void firstStartIsRussian()
    {
        MemorySettingsStore store;
        auto s = loaded(&store);
        QVERIFY(s->isLoaded());
        // An empty store means no saved choice, so the locale falls back to "ru".
        QCOMPARE(s->locale(), QStringLiteral("ru"));
        QCOMPARE(s->t(QStringLiteral("settings")), QStringLiteral("Настройки"));
        QCOMPARE(s->t(QStringLiteral("connected")), QStringLiteral("ПОДКЛЮЧЕНО"));
    }

    void choiceSurvivesRestart()
    {
        MemorySettingsStore store;
        auto s = loaded(&store);
        QSignalSpy spy(s.get(), &LangService::changed);
        // test::wait drives the coroutine to its end; exactly one changed signal must follow a
        // single real change.
        test::wait(s->setLocale(QStringLiteral("en")));
        QCOMPARE(spy.count(), 1);
        QCOMPARE(s->t(QStringLiteral("limit_reached")), QStringLiteral("Traffic limit reached"));
        QCOMPARE(store.values.value(QStringLiteral("app_lang")), QStringLiteral("en"));

        // A second service on the same store stands in for a restart: it must read back "en" from
        // "app_lang".
        auto restarted = loaded(&store);
        QCOMPARE(restarted->locale(), QStringLiteral("en"));
        QCOMPARE(restarted->t(QStringLiteral("change")), QStringLiteral("Change"));
    }

    void lookupFallsBackToTheKey_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("text");
        QTest::newRow("missing key, en") << "en" << "no_such_key" << "no_such_key";
        QTest::newRow("missing key, ru") << "ru" << "no_such_key" << "no_such_key";
        QTest::newRow("unknown language") << "de" << "settings" << "settings";
        // Lookup uses the exact stored string: "en_US" does not reach the "en" table.
        QTest::newRow("region form is not a table") << "en_US" << "settings" << "settings";
        QTest::newRow("en") << "en" << "change" << "Change";
        QTest::newRow("ru") << "ru" << "change" << "Изм.";
    }

    void lookupFallsBackToTheKey()
    {
        QFETCH(QString, language);
        QFETCH(QString, key);
        QFETCH(QString, text);
        MemorySettingsStore store;
        store.values.insert(QStringLiteral("app_lang"), language);
        auto s = loaded(&store);
        QCOMPARE(s->locale(), language);
        QCOMPARE(s->t(key), text);
    }

    // The code the table is looked up by: deprecated codes in their current form.
    void languageCode_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("code");
        QTest::newRow("iw is he") << "iw" << "he";
        QTest::newRow("in is id") << "in" << "id";
        QTest::newRow("ji is yi") << "ji" << "yi";
        QTest::newRow("en stays") << "en" << "en";
        QTest::newRow("ru stays") << "ru" << "ru";
        QTest::newRow("unknown stays") << "de" << "de";
    }

    void languageCode()
    {
        QFETCH(QString, locale);
        QFETCH(QString, code);
        // languageCode is static and needs no store.
        QCOMPARE(LangService::languageCode(locale), code);
    }

    void failedReadFallsBackToRussian()
    {
        MemorySettingsStore store;
        store.values.insert(QStringLiteral("app_lang"), QStringLiteral("en"));
        // Although the store holds "en", a failing read leaves the service loaded and on the "ru"
        // default.
        store.failReads = true;
        auto s = loaded(&store);
        QVERIFY(s->isLoaded());
        QCOMPARE(s->locale(), QStringLiteral("ru"));
    }

    void failedWriteIsPassedOnWithoutNotice()
    {
        MemorySettingsStore store;
        auto s = loaded(&store);
        store.failWrites = true;
        QSignalSpy spy(s.get(), &LangService::changed);
        // A failing write comes out of setLocale as an AppException and emits no changed signal.
        // The in-memory locale is "en" all the same, so only the stored value stays behind.
        QVERIFY_THROWS_EXCEPTION(AppException, test::wait(s->setLocale(QStringLiteral("en"))));
        QCOMPARE(spy.count(), 0);
        QCOMPARE(s->locale(), QStringLiteral("en"));
    }
};

QTEST_GUILESS_MAIN(TestLangService)
#include "test_lang_service.moc"

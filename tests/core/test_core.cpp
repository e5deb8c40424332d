#include "core/app_config.h"
#include "core/async.h"
#include "core/asset_path.h"
#include "core/log.h"

#include <QCoreApplication>
#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <map>

// JSON text written as it reads; moc cannot parse raw strings.
#define JSON(...) QByteArray(#__VA_ARGS__)

using namespace kivo;

namespace {
QCoro::Task<> pause(QObject *owner, std::shared_ptr<int> resumed)
{
    co_await kivo::sleepFor(owner, std::chrono::milliseconds(50));
    ++*resumed;
}
// Work of another object: ends after `delay` (at once for zero) with 7, or throws.
QCoro::Task<int> work(std::chrono::milliseconds delay, bool fails)
{
    if (delay.count() > 0)
        co_await QCoro::sleepFor(delay);
    if (fails)
        throw kivo::AppException(QStringLiteral("the work failed"));
    co_return 7;
}

// A coroutine of `owner` awaiting that work; what it got lands in `got`.
QCoro::Task<> awaitWork(QObject *owner, std::chrono::milliseconds delay, bool fails, std::shared_ptr<QString> got)
{
    try {
        const int value = co_await kivo::owned(owner, work(delay, fails));
        *got = QString::number(value);
    } catch (const kivo::AppException &e) {
        *got = e.message();
    }
}

// Work that ends when its trigger fires, once per start counted in `runs`.
class Trigger : public QObject {
    Q_OBJECT
Q_SIGNALS:
    void fired();
};

QCoro::Task<int> untilFired(Trigger *trigger, bool fails, std::shared_ptr<int> runs)
{
    ++*runs;
    co_await qCoro(trigger, &Trigger::fired);
    if (fails)
        throw kivo::AppException(QStringLiteral("the work failed"));
    co_return 7;
}

// A coroutine of `owner` waiting on a shared result; what it got lands in `got`.
QCoro::Task<> awaitShared(QObject *owner, kivo::SharedResult<int> result, std::shared_ptr<QString> got)
{
    try {
        const int value = co_await result.wait(owner);
        *got = QString::number(value);
    } catch (const kivo::AppException &e) {
        *got = e.message();
    }
}

// Counts its own end: a frame that is freed destroys it.
struct FrameEnd {
    std::shared_ptr<int> ends;
    ~FrameEnd() { ++*ends; }
};

// What a spawned coroutine of `owner` waits on before it goes on.
enum class Wait { Pause, Work, LongWork, NestedWork, Shared, NestedShared };

QCoro::Task<> nestedWork(QObject *owner)
{
    co_await kivo::owned(owner, work(std::chrono::milliseconds(50), false));
}

QCoro::Task<> nestedShared(QObject *owner, kivo::SharedResult<int> result)
{
    co_await result.wait(owner);
}

QCoro::Task<> spawnedWait(QObject *owner, Wait wait, std::shared_ptr<int> ends, std::shared_ptr<int> resumed)
{
    const FrameEnd end{ends};
    switch (wait) {
    case Wait::Pause:
        co_await kivo::sleepFor(owner, std::chrono::milliseconds(50));
        break;
    case Wait::Work:
        co_await kivo::owned(owner, work(std::chrono::milliseconds(50), false));
        break;
    case Wait::LongWork:
        co_await kivo::owned(owner, work(std::chrono::milliseconds(5000), false));
        break;
    case Wait::NestedWork:
        co_await nestedWork(owner);
        break;
    case Wait::Shared: {
        const kivo::SharedResult<int> result(work(std::chrono::milliseconds(50), false));
        co_await result.wait(owner);
        break;
    }
    case Wait::NestedShared: {
        const kivo::SharedResult<int> result(work(std::chrono::milliseconds(50), false));
        co_await nestedShared(owner, result);
        break;
    }
    }
    ++*resumed;
}
// One gate of an object, and the runs of that object through it: each notes its start,
// holds the gate until its hold's name is set, then notes its end (or fails).
struct Gated {
    QObject owner;
    kivo::SerialGate gate;
};

QCoro::Task<> released(QObject *hold)
{
    co_await qCoro(hold, &QObject::objectNameChanged);
}

QCoro::Task<> gatedRun(Gated *gated, QObject *hold, QString name, bool fails, std::shared_ptr<QStringList> log)
{
    const kivo::SerialGate::Pass pass = co_await gated->gate.acquire(&gated->owner);
    log->append(name);
    co_await kivo::owned(&gated->owner, released(hold));
    if (fails)
        throw kivo::AppException(name + QStringLiteral(" failed"));
    log->append(name + QStringLiteral(" ended"));
}
} // namespace

class TestCore : public QObject {
    Q_OBJECT

    static QString writeFile(const QTemporaryDir &dir, const QByteArray &content)
    {
        const QString path = dir.filePath(QStringLiteral("config.json"));
        QFile f(path);
        if (f.open(QIODevice::WriteOnly))
            f.write(content);
        return path;
    }

private Q_SLOTS:
    void initTestCase() { Log::setConsoleEnabled(false); }
    void init() { Log::clear(); }

    void redactUrl_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("logged");
        QTest::newRow("query key") << "https://securetoken.example/v1/token?key=AIzaSyA-secret"
                                   << "https://securetoken.example/v1/token";
        QTest::newRow("userinfo") << "https://admin:hunter22@panel.example:8443/api/user?x=1#frag"
                                  << "https://panel.example:8443/api/user";
        QTest::newRow("plain") << "http://127.0.0.1:54099/" << "http://127.0.0.1:54099/";
        QTest::newRow("vless link") << "vless://uuid-secret@host.example:443?security=reality&pbk=k#Name"
                                    << "vless://host.example:443";
        QTest::newRow("garbage") << "http://[::1" << "<invalid url>";
    }

    void redactUrl()
    {
        QFETCH(QString, url);
        QFETCH(QString, logged);
        QCOMPARE(kivo::redactUrl(url), logged);
    }

    void linesAreKeptAndBounded()
    {
        for (int i = 0; i < Log::kMaxLines + 10; ++i)
            Log::line(QStringLiteral("line %1").arg(i));
        const QStringList lines = Log::lines();
        QCOMPARE(lines.size(), Log::kMaxLines);
        QCOMPARE(lines.first(), QStringLiteral("line 10"));
        QCOMPARE(lines.last(), QStringLiteral("line %1").arg(Log::kMaxLines + 9));
    }

    void secretsAreMasked_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("logged");
        // Registered below: a token, a key, a short text and a human-chosen phrase; only the
        // token and the key are masked, and only where they stand whole.
        QTest::newRow("registered token") << "Auth: bearer eyJhbGciOiJSUzI1NiJ9.token for abc"
                                          << "Auth: bearer *** for abc";
        QTest::newRow("token at the end of a sentence") << "Auth: refused eyJhbGciOiJSUzI1NiJ9.token."
                                                        << "Auth: refused ***.";
        QTest::newRow("token in quotes and in a query") << "Auth: \"Qx7rTm2WvL9pKd4NsB8hYc3JfG6uZa1EoR5iXn0\" ?key=Qx7rTm2WvL9pKd4NsB8hYc3JfG6uZa1EoR5iXn0&a=1"
                                                        << "Auth: \"***\" ?key=***&a=1";
        QTest::newRow("key inside a longer word") << "Auth: zQx7rTm2WvL9pKd4NsB8hYc3JfG6uZa1EoR5iXn0 Qx7rTm2WvL9pKd4NsB8hYc3JfG6uZa1EoR5iXn0_2"
                                                  << "Auth: zQx7rTm2WvL9pKd4NsB8hYc3JfG6uZa1EoR5iXn0 Qx7rTm2WvL9pKd4NsB8hYc3JfG6uZa1EoR5iXn0_2";
        QTest::newRow("short text never masked") << "Panel: password pw12 refused, 2024/05/14"
                                                 << "Panel: password pw12 refused, 2024/05/14";
        QTest::newRow("phrase never masked") << "Sync: the server answered" << "Sync: the server answered";
        QTest::newRow("one-character link credential") << "Provider: link hy2://x@h.example:443?sni=a#loc"
                                                       << "Provider: link hy2://***@h.example:443?sni=a#loc";
        QTest::newRow("long link credential") << "vless://0f6ca4a4-1c6e-4c8e-9a38-6c1f2f0e6d11@10.0.0.1:443?security=tls"
                                              << "vless://***@10.0.0.1:443?security=tls";
        QTest::newRow("user and password") << "GET http://admin:s3cr@127.0.0.1:8000/api" << "GET http://***@127.0.0.1:8000/api";
        QTest::newRow("two links in a line") << "from hysteria2://ab@a.example to vless://c@b.example"
                                             << "from hysteria2://***@a.example to vless://***@b.example";
        QTest::newRow("no user info") << "open https://kivo.example/path?a@b" << "open https://kivo.example/path?a@b";
        QTest::newRow("mail address") << "signed in as user@mail.example" << "signed in as user@mail.example";
    }

    void secretsAreMasked()
    {
        QFETCH(QString, line);
        QFETCH(QString, logged);
        Log::registerSecret(QStringLiteral("eyJhbGciOiJSUzI1NiJ9.token"));
        Log::registerSecret(QStringLiteral("Qx7rTm2WvL9pKd4NsB8hYc3JfG6uZa1EoR5iXn0"));
        Log::registerSecret(QStringLiteral("pw12"));
        Log::registerSecret(QStringLiteral("2024"));
        Log::registerSecret(QStringLiteral("the server answered"));
        Log::line(line);
        QCOMPARE(Log::lines().last(), logged);
    }

    // The deliverable's asset folder beside the executable first, then the working folder.
    void assetPaths_data()
    {
        QTest::addColumn<bool>("installed");
        QTest::addColumn<bool>("inWorkingFolder");
        QTest::addColumn<QString>("found"); // "installed" or "working"
        QTest::newRow("both: the deliverable's") << true << true << "installed";
        QTest::newRow("only installed") << true << false << "installed";
        QTest::newRow("only in the working folder") << false << true << "working";
        QTest::newRow("nowhere: the working folder's path") << false << false << "working";
    }

    void assetPaths()
    {
        QFETCH(bool, installed);
        QFETCH(bool, inWorkingFolder);
        QFETCH(QString, found);
        const QString name = QStringLiteral("assets/icon/test-%1.ico").arg(QCoreApplication::applicationPid());
        QCOMPARE(assetRoot(), QCoreApplication::applicationDirPath() + QStringLiteral("/data/app_assets"));
        QTemporaryDir work;
        const QString before = QDir::currentPath();
        QVERIFY(QDir::setCurrent(work.path()));
        const QString installedPath = assetRoot() + QLatin1Char('/') + name;
        const QString workingPath = work.path() + QLatin1Char('/') + name;
        const auto restore = qScopeGuard([&] {
            QDir::setCurrent(before);
            QDir(QCoreApplication::applicationDirPath() + QStringLiteral("/data")).removeRecursively();
        });
        for (const auto &[wanted, path] : {std::pair{installed, installedPath}, std::pair{inWorkingFolder, workingPath}}) {
            if (!wanted)
                continue;
            QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        QCOMPARE(resolveAssetPath(name), found == QLatin1String("installed") ? installedPath : workingPath);
    }

    void configFileAndOverrides()
    {
        QTemporaryDir dir;
        const QString path = writeFile(dir, JSON({"api_key":"from-file","project_id":"kivo-demo",
            "accounts_origin":"http://127.0.0.1:9099/identitytoolkit.googleapis.com/",
            "engine_dir":42,
            "panel_tls":[{"host":"panel.example","ca_file":"/etc/ca.pem","pin_sha256":"abc="},{"ca_file":"no host"}]}));
        QProcessEnvironment env;
        env.insert(QStringLiteral("KIVO_API_KEY"), QStringLiteral("from-env"));
        env.insert(QStringLiteral("KIVO_RESOLVER_QUAD9"), QStringLiteral("149.112.112.112"));
        const AppConfig c = AppConfig::loadFrom(path, env);
        QVERIFY(c.fileLoaded);
        QCOMPARE(c.apiKey, QStringLiteral("from-env"));
        QCOMPARE(c.projectId, QStringLiteral("kivo-demo"));
        QCOMPARE(c.accountsOrigin, QStringLiteral("http://127.0.0.1:9099/identitytoolkit.googleapis.com"));
        QCOMPARE(c.resolverQuad9, QStringLiteral("149.112.112.112"));
        QCOMPARE(c.engineDir, QString()); // a number is not a folder
        QCOMPARE(c.panelTrust.size(), 1);
        QCOMPARE(c.panelTrust.first().pinSha256, QStringLiteral("abc="));
        QCOMPARE(c.functionsBase(), QStringLiteral("https://us-central1-kivo-demo.cloudfunctions.net"));
        QVERIFY(Log::lines().join('\n').contains(QStringLiteral("\"engine_dir\" must be a text")));
    }

    void badFilesGiveDefaults_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("logged");
        QTest::newRow("missing") << QByteArray() << "no configuration file";
        QTest::newRow("malformed") << QByteArray("{\"api_key\": ") << "is not a JSON object";
        QTest::newRow("array") << QByteArray("[1,2]") << "is not a JSON object";
    }

    void badFilesGiveDefaults()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, logged);
        QTemporaryDir dir;
        const QString path = content.isNull() ? dir.filePath(QStringLiteral("absent.json")) : writeFile(dir, content);
        const AppConfig c = AppConfig::loadFrom(path, QProcessEnvironment());
        QVERIFY(!c.fileLoaded);
        QCOMPARE(c.apiKey, QString());
        QCOMPARE(c.firestoreOrigin, QStringLiteral("https://firestore.googleapis.com"));
        QCOMPARE(c.resolverCloudflare, QStringLiteral("1.1.1.1"));
        QCOMPARE(c.functionsBase(), QString());
        QVERIFY(Log::lines().join('\n').contains(logged));
    }

    // A pause of an owner's coroutine ends with the owner: a destroyed owner's
    // coroutine is never resumed.
    void pausesEndWithTheirOwner()
    {
        auto resumed = std::make_shared<int>(0);
        auto owner = std::make_unique<QObject>();
        pause(owner.get(), resumed);
        auto gone = std::make_unique<QObject>();
        pause(gone.get(), resumed);
        gone.reset();
        QVERIFY(QTest::qWaitFor([&] { return *resumed == 1; }, 2000));
        QTest::qWait(100);
        QCOMPARE(*resumed, 1);
    }

    // Another object's work awaited through owned(): its result or failure reaches the
    // waiting coroutine while the owner lives, and nothing once the owner went first.
    void ownedWaits_data()
    {
        QTest::addColumn<int>("delayMs");
        QTest::addColumn<bool>("fails");
        QTest::addColumn<bool>("ownerGoes");
        QTest::addColumn<QString>("got");
        QTest::newRow("ends at once") << 0 << false << false << "7";
        QTest::newRow("fails at once") << 0 << true << false << "the work failed";
        QTest::newRow("ends later") << 50 << false << false << "7";
        QTest::newRow("fails later") << 50 << true << false << "the work failed";
        QTest::newRow("owner gone before the end") << 50 << false << true << "";
        QTest::newRow("owner gone before the failure") << 50 << true << true << "";
    }

    void ownedWaits()
    {
        QFETCH(int, delayMs);
        QFETCH(bool, fails);
        QFETCH(bool, ownerGoes);
        QFETCH(QString, got);
        auto owner = std::make_unique<QObject>();
        auto result = std::make_shared<QString>();
        (void)awaitWork(owner.get(), std::chrono::milliseconds(delayMs), fails, result);
        if (delayMs == 0)
            QCOMPARE(*result, got); // no trip through the event loop
        if (ownerGoes)
            owner.reset();
        QTest::qWait(delayMs + 100);
        QCOMPARE(*result, got);
    }

    // A shared result: the work runs once; each wait, begun before its end or after, gets
    // its value or its failure, except one whose owner went first, which is dropped.
    void sharedResults_data()
    {
        QTest::addColumn<bool>("fails");
        QTest::addColumn<QString>("got");
        QTest::newRow("value") << false << "7";
        QTest::newRow("failure") << true << "the work failed";
    }

    void sharedResults()
    {
        QFETCH(bool, fails);
        QFETCH(QString, got);
        Trigger trigger;
        auto runs = std::make_shared<int>(0);
        const kivo::SharedResult<int> result(untilFired(&trigger, fails, runs));
        auto owner = std::make_unique<QObject>();
        auto gone = std::make_unique<QObject>();
        auto first = std::make_shared<QString>(), dropped = std::make_shared<QString>(), late = std::make_shared<QString>();
        (void)awaitShared(owner.get(), result, first);
        (void)awaitShared(gone.get(), result, dropped);
        gone.reset();
        QVERIFY(first->isEmpty());
        Q_EMIT trigger.fired();
        QTRY_COMPARE(*first, got);
        QVERIFY(dropped->isEmpty());
        (void)awaitShared(owner.get(), result, late);
        QCOMPARE(*late, got); // at once: no trip through the event loop
        QCOMPARE(*runs, 1);
    }

    // A spawned coroutine whose owner goes while it waits is never resumed; its frame is
    // freed as the owner goes where it waits right in its own owned wait (a pause, or
    // another object's work, ended or not, or a shared result), and left alone deeper in
    // a chain of awaits, whose awaiter holds it. A coroutine that ends leaves nothing
    // registered.
    void droppedFramesFreed_data()
    {
        QTest::addColumn<int>("wait");
        QTest::addColumn<bool>("ownerGoes");
        QTest::addColumn<bool>("freed");
        QTest::newRow("pause, owner stays") << int(Wait::Pause) << false << true;
        QTest::newRow("work, owner stays") << int(Wait::Work) << false << true;
        QTest::newRow("pause, owner gone") << int(Wait::Pause) << true << true;
        QTest::newRow("work, owner gone") << int(Wait::Work) << true << true;
        QTest::newRow("work still under way, owner gone") << int(Wait::LongWork) << true << true;
        QTest::newRow("nested work, owner gone") << int(Wait::NestedWork) << true << false;
        QTest::newRow("shared result, owner stays") << int(Wait::Shared) << false << true;
        QTest::newRow("shared result, owner gone") << int(Wait::Shared) << true << true;
        QTest::newRow("nested shared result, owner gone") << int(Wait::NestedShared) << true << false;
    }

    void droppedFramesFreed()
    {
        QFETCH(int, wait);
        QFETCH(bool, ownerGoes);
        QFETCH(bool, freed);
        auto owner = std::make_unique<QObject>();
        auto ends = std::make_shared<int>(0);
        auto resumed = std::make_shared<int>(0);
        QObject *o = owner.get();
        kivo::spawn(o, [o, wait, ends, resumed] { return spawnedWait(o, Wait(wait), ends, resumed); });
        QCOMPARE(*ends, 0);
        if (ownerGoes)
            owner.reset();
        QTest::qWait(150);
        QCOMPARE(*resumed, ownerGoes ? 0 : 1);
        QCOMPARE(*ends, freed ? 1 : 0);
        if (!ownerGoes || freed)
            QVERIFY(kivo::detail::spawnedFrames().empty());
    }

    // Runs pass the gate one at a time in call order, a failed one handing it on as well;
    // with the gate's object gone while one run holds the gate and two wait, the frames
    // freed as it goes touch nothing of the gate.
    void serialGate_data()
    {
        QTest::addColumn<QString>("drop");
        QTest::addColumn<QStringList>("seen");
        QTest::newRow("in turn") << QString() << QStringList{"A", "A ended", "B", "B ended", "C", "C ended"};
        QTest::newRow("the first fails") << "A fails" << QStringList{"A", "B", "B ended", "C", "C ended"};
        QTest::newRow("the gate gone") << "gate" << QStringList{"A"};
    }

    void serialGate()
    {
        QFETCH(QString, drop);
        QFETCH(QStringList, seen);
        auto gated = std::make_unique<Gated>();
        auto log = std::make_shared<QStringList>();
        std::map<QString, std::unique_ptr<QObject>> holds;
        for (const QString name : {QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")}) {
            holds[name] = std::make_unique<QObject>();
            Gated *g = gated.get();
            QObject *hold = holds[name].get();
            const bool fails = drop == name + QStringLiteral(" fails");
            kivo::spawn(&g->owner, [=] { return gatedRun(g, hold, name, fails, log); });
        }
        QCOMPARE(*log, QStringList{"A"});
        if (drop == QLatin1String("gate")) {
            gated.reset();
            for (auto &[name, hold] : holds)
                hold->setObjectName(QStringLiteral("released"));
        }
        // Each hold ends once its run holds the gate.
        for (const QString name : {QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")}) {
            if (!QTest::qWaitFor([&] { return log->contains(name); }, drop == QLatin1String("gate") ? 100 : 5000))
                break;
            holds[name]->setObjectName(QStringLiteral("released"));
        }
        QTest::qWait(50);
        QCOMPARE(*log, seen);
    }
};

QTEST_GUILESS_MAIN(TestCore)
#include "test_core.moc"

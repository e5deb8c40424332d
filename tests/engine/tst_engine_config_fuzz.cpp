/*
 * Builds links from random pieces, some of them broken, edits every third one at random, and
 * passes each to both configuration generators. parsed() turns each result back into JSON so that
 * a malformed output and an unreadable link can be told apart by a single key. generatedLinks
 * checks the shape of every result and counts the built ones so that the run covers both success
 * and refusal. All randomness comes from one generator with a fixed seed, so each run sees the
 * same 30000 links, and every failure message carries the offending link.
 */
#include "core/failures.h"
#include "engine/engine_configs.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTest>

using namespace kivo;

// Generated and mutated links, bounded and seeded: both generators must never crash,
// the xray one must give either "{}", a well-formed configuration or the refusal of a
// transport, the sing-box one either a well-formed configuration or a clean AppException.
class EngineConfigFuzzTest : public QObject {
    Q_OBJECT

    QRandomGenerator rng{20240613};

    // Picks one of the options with equal chance.
    QString pick(std::initializer_list<const char *> options)
    {
        const auto i = rng.bounded(int(options.size()));
        return QString::fromUtf8(options.begin()[i]);
    }

    // Length runs from 0 to maxLen inclusive. The pool holds URL punctuation, a blank, a quote, a
    // backslash, a tab, a newline, Cyrillic letters, an emoji and a control character. Picking by
    // UTF-16 index can take half of the emoji's surrogate pair.
    QString noise(int maxLen)
    {
        static const QString pool = QStringLiteral("abcXYZ019-._~!$&'()*+,;=:@/?#[]% \"\\\t\nрф😀\x01");
        QString s;
        const int n = rng.bounded(maxLen + 1);
        for (int i = 0; i < n; ++i)
            s += pool[rng.bounded(int(pool.size()))];
        return s;
    }

    // A "%" followed by two lowercase hex digits; the literal "%" before "%1" stays, e.g. 10 gives
    // "%0a". Two of these together may or may not form valid UTF-8.
    QString hexByte()
    {
        return QStringLiteral("%%1").arg(rng.bounded(256), 2, 16, QLatin1Char('0'));
    }

    // Scheme, then user part (3 in 4), host, port (1 in 2), path (2 in 3), query (3 in 4) and
    // fragment (1 in 3); each list mixes usable values with broken ones.
    QString link()
    {
        QString s = pick({"vless://", "hy2://", "hysteria2://", "VLESS://", "https://", "x:", "", "vless:/"});
        if (rng.bounded(4) > 0)
            s += pick({"0f3c1a2e-5b6d-4e7f-8a9b-0c1d2e3f4a5b", "p%40ss", "a:b", "", "%zz"}) + QLatin1Char('@');
        s += pick({"host.example", "203.0.113.5", "[2001:db8::1]", "[::ffff:1.2.3.4]", "[zz::]", "", "Ex%41mple.com", "h st"});
        if (rng.bounded(2))
            s += QLatin1Char(':') + pick({"443", "8443", "", "0", "65536", "99999999999", "4x3", "-1"});
        if (rng.bounded(3))
            s += pick({"", "/", "/path"});
        if (rng.bounded(4) > 0) {
            s += QLatin1Char('?');
            // Zero to seven pairs; zero leaves a lone "?".
            const int pairs = rng.bounded(8);
            for (int i = 0; i < pairs; ++i) {
                if (i > 0)
                    s += QLatin1Char('&');
                s += pick({"security", "type", "fp", "sni", "peer", "pbk", "sid", "shortId", "flow", "insecure",
                           "allowInsecure", "obfs", "obfs-password", "obfs_password", "x%20y", ""});
                // Four in five keys get "=value"; the rest are bare keys.
                if (rng.bounded(5) > 0) {
                    s += QLatin1Char('=');
                    switch (rng.bounded(4)) {
                    case 0: s += pick({"reality", "tls", "none", "1", "true", "ws", "salamander"}); break;
                    case 1: s += hexByte() + hexByte(); break;
                    case 2: s += noise(12); break;
                    // Bare and incomplete percent escapes, a plus sign and a complete multi-byte
                    // escape.
                    default: s += pick({"%", "%4", "+", "%E2%82", "%E2%82%AC"});
                    }
                }
            }
        }
        if (rng.bounded(3) == 0)
            s += QLatin1Char('#') + noise(6);
        return s;
    }

    // Makes 1 to 4 edits: remove 1 to 3 characters, insert up to 3 noise characters, or replace
    // one character with any ASCII code. The loop stops early once the string is empty.
    QString mutate(QString s)
    {
        const int edits = 1 + rng.bounded(4);
        for (int e = 0; e < edits && !s.isEmpty(); ++e) {
            const int at = rng.bounded(int(s.size()));
            switch (rng.bounded(3)) {
            case 0: s.remove(at, 1 + rng.bounded(3)); break;
            case 1: s.insert(at, noise(3)); break;
            default: s[at] = QChar(char16_t(rng.bounded(0x80)));
            }
        }
        return s;
    }

    // A parse error or a non-object result becomes an object with the "__invalid" key and the
    // error text, so a single contains check catches both.
    static QJsonObject parsed(const JsonValue &config)
    {
        QJsonParseError err{};
        const QJsonDocument doc = QJsonDocument::fromJson(config.toJson(), &err);
        if (err.error != QJsonParseError::NoError || !doc.isObject())
            return {{QStringLiteral("__invalid"), err.errorString()}};
        return doc.object();
    }

private Q_SLOTS:
    void generatedLinks()
    {
        int xrayBuilt = 0;
        int singBoxBuilt = 0;
        for (int i = 0; i < 30000; ++i) {
            // Indices 2, 5, 8… get mutated links, one in three.
            const QString l = (i % 3 == 2) ? mutate(link()) : link();
            const QByteArray shown = l.toUtf8();

            // Starts as an empty object, so a refused transport leaves "{}" and counts as not
            // built.
            JsonValue x = JsonValue::object();
            try {
                // Random noise goes in as one bypass entry next to a plain domain.
                x = generateXrayConfig(l, {noise(5), QStringLiteral("a.example")});
            } catch (const AppException &e) {
                // Only a transport the configuration cannot express is refused.
                QVERIFY2(e.message().contains(QStringLiteral("transport")), shown.constData());
            }
            const QJsonObject xo = parsed(x);
            QVERIFY2(!xo.contains(QStringLiteral("__invalid")), shown.constData());
            // An empty object means the link was unreadable; only built configurations are checked
            // further.
            if (!xo.isEmpty()) {
                ++xrayBuilt;
                // Six top-level keys, as in the full xray text.
                QCOMPARE(xo.keys().size(), 6);
                const QJsonObject server = xo[QStringLiteral("outbounds")][0][QStringLiteral("settings")][QStringLiteral("vnext")][0].toObject();
                QVERIFY2(!server[QStringLiteral("address")].toString().isEmpty(), shown.constData());
                // toInteger(-1) gives -1 when the port is missing or not an integer, so the range
                // check fails on it.
                const auto port = server[QStringLiteral("port")].toInteger(-1);
                QVERIFY2(port >= 0 && port <= 65535, shown.constData());
            }

            try {
                const QJsonObject so = parsed(generateSingBoxConfig(l, {noise(5)}));
                QVERIFY2(!so.contains(QStringLiteral("__invalid")), shown.constData());
                // Four top-level keys in a sing-box configuration.
                QCOMPARE(so.keys().size(), 4);
                ++singBoxBuilt;
            } catch (const AppException &e) {
                QVERIFY2(!e.message().isEmpty(), shown.constData());
            }
        }
        // The generator must reach both outcomes often, or the run proves little.
        QVERIFY2(xrayBuilt > 2000 && xrayBuilt < 28000, qPrintable(QString::number(xrayBuilt)));
        // Each generator must build more than 2000 and fewer than 28000 of the 30000 links.
        QVERIFY2(singBoxBuilt > 2000 && singBoxBuilt < 28000, qPrintable(QString::number(singBoxBuilt)));
    }
};

QTEST_APPLESS_MAIN(EngineConfigFuzzTest)
#include "tst_engine_config_fuzz.moc"

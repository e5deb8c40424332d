/*
 * Unit-tests the model layer under Qt Test: enum numeric values and names, how
 * MarzbanServerConfig::fromMap turns a parsed JSON object into fields and falls back to defaults,
 * text-to-protocol parsing, and the byte formatting of MarzbanUser::usedFormatted. Each
 * data-driven test pairs a _data function, which fills a table of named rows, with the function of
 * the same name, which fetches each row's columns and checks one case. JSON rows are stored as
 * QByteArray and parsed by json() only when their row runs.
 */
#include "models/models.h"

#include <QJsonDocument>
#include <QTest>

// JSON text written as it reads; moc cannot parse raw strings.
#define JSON(...) QByteArray(#__VA_ARGS__)

using namespace kivo;

// Registering PanelType lets it be stored in a QVariant, which addColumn<PanelType> needs for the
// panel column.
Q_DECLARE_METATYPE(kivo::PanelType)

class TestModels : public QObject {
    Q_OBJECT

    static QVariantMap json(const char *text) { return QJsonDocument::fromJson(text).toVariant().toMap(); }

private Q_SLOTS:
    // Pins the numeric values, so reordering or inserting enumerators makes this test fail.
    void enumOrder()
    {
        QCOMPARE(int(VpnStatus::disconnected), 0);
        QCOMPARE(int(VpnStatus::error), 4);
        QCOMPARE(int(PanelType::remnawave), 1);
        QCOMPARE(int(VpnProtocol::hysteria2), 1);
        QCOMPARE(vpnStatusName(VpnStatus::disconnecting), QStringLiteral("disconnecting"));
        // The extra parentheses keep the braced initializer's commas from splitting QCOMPARE's
        // arguments.
        QCOMPARE(VpnStats::zero, (VpnStats{0, 0, 0}));
    }

    void fromMapDefaults()
    {
        const auto c = MarzbanServerConfig::fromMap({});
        QCOMPARE(c.name, QStringLiteral("Unknown"));
        QCOMPARE(c.url, QString());
        QCOMPARE(c.inbounds, QStringList{QStringLiteral("VLESS TCP REALITY")});
        QCOMPARE(c.panel, PanelType::marzban);
        QCOMPARE(c.isPremium, false);

        // Explicit nulls must behave like missing keys: the name falls back to "Unknown" and
        // inbounds goes back to its one default entry.
        const auto nulls = MarzbanServerConfig::fromMap(json(JSON({"name":null,"url":null,"panel":null,"inbounds":null})));
        QCOMPARE(nulls.name, QStringLiteral("Unknown"));
        QCOMPARE(nulls.url, QString());
        QCOMPARE(nulls.inbounds.size(), 1);
    }

    void fromMapPanel_data()
    {
        QTest::addColumn<QByteArray>("object");
        QTest::addColumn<PanelType>("panel");
        // The expected rule is that panel text is trimmed and compared without case; any other
        // text, an empty string or a non-string value gives marzban.
        QTest::newRow("padded mixed case") << (JSON({"panel":" Remnawave "})) << PanelType::remnawave;
        QTest::newRow("lower case") << (JSON({"panel":"remnawave"})) << PanelType::remnawave;
        QTest::newRow("marzban") << (JSON({"panel":"marzban"})) << PanelType::marzban;
        QTest::newRow("empty") << (JSON({"panel":""})) << PanelType::marzban;
        QTest::newRow("number") << (JSON({"panel":7})) << PanelType::marzban;
        QTest::newRow("other text") << (JSON({"panel":"x-ui"})) << PanelType::marzban;
    }

    void fromMapPanel()
    {
        QFETCH(QByteArray, object);
        QFETCH(PanelType, panel);
        QCOMPARE(MarzbanServerConfig::fromMap(json(object.constData())).panel, panel);
    }

    void fromMapPremiumAndInbounds_data()
    {
        QTest::addColumn<QByteArray>("object");
        QTest::addColumn<bool>("premium");
        QTest::addColumn<QStringList>("inbounds");
        const QStringList def{QStringLiteral("VLESS TCP REALITY")};
        QTest::newRow("true") << (JSON({"is_premium":true})) << true << def;
        // Only a JSON boolean true counts as premium; the string "true" and the number 1 do not.
        QTest::newRow("text true") << (JSON({"is_premium":"true"})) << false << def;
        QTest::newRow("one") << (JSON({"is_premium":1})) << false << def;
        // A non-array keeps the default list, but an empty array gives an empty list, and mixed
        // array elements are turned into text.
        QTest::newRow("inbounds text") << (JSON({"inbounds":"VLESS"})) << false << def;
        QTest::newRow("inbounds empty") << (JSON({"inbounds":[]})) << false << QStringList{};
        QTest::newRow("inbounds mixed") << (JSON({"inbounds":["A",2,true]})) << false
                                        << QStringList{QStringLiteral("A"), QStringLiteral("2"), QStringLiteral("true")};
    }

    void fromMapPremiumAndInbounds()
    {
        QFETCH(QByteArray, object);
        QFETCH(bool, premium);
        QFETCH(QStringList, inbounds);
        const auto c = MarzbanServerConfig::fromMap(json(object.constData()));
        QCOMPARE(c.isPremium, premium);
        QCOMPARE(c.inbounds, inbounds);
    }

    void fromMapFields()
    {
        const auto c = MarzbanServerConfig::fromMap(json(
            JSON({"name":42,"url":"https://panel.example:8443","protocol":"HY2","subscription_url":"x","is_premium":true})));
        // A numeric name is kept as its text, "42".
        QCOMPARE(c.name, QStringLiteral("42"));
        QCOMPARE(c.url, QStringLiteral("https://panel.example:8443"));
        QCOMPARE(c.isPremium, true);
        // protocolFromText is expected to trim, accept both "HY2" and "hysteria2", and map
        // anything else, even an empty string, to vless.
        QCOMPARE(protocolFromText(QStringLiteral(" HY2 ")), VpnProtocol::hysteria2);
        QCOMPARE(protocolFromText(QStringLiteral("hysteria2")), VpnProtocol::hysteria2);
        QCOMPARE(protocolFromText(QStringLiteral("vless")), VpnProtocol::vless);
        QCOMPARE(protocolFromText(QString()), VpnProtocol::vless);
    }

    void usedFormatted_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        // Below 1024 bytes the count is shown whole; KB gets one decimal, MB and GB two.
        QTest::newRow("zero") << qint64(0) << QStringLiteral("0B");
        QTest::newRow("512") << qint64(512) << QStringLiteral("512B");
        QTest::newRow("1023") << qint64(1023) << QStringLiteral("1023B");
        QTest::newRow("1024") << qint64(1024) << QStringLiteral("1.0KB");
        QTest::newRow("1536") << qint64(1536) << QStringLiteral("1.5KB");
        // 1048575 / 1024 is 1023.999, which rounds to "1024.0KB": the switch to MB goes by byte
        // count, not by the rounded value.
        QTest::newRow("just below 1MB") << qint64(1048575) << QStringLiteral("1024.0KB");
        QTest::newRow("1MB") << qint64(1048576) << QStringLiteral("1.00MB");
        QTest::newRow("1.5MB") << qint64(1572864) << QStringLiteral("1.50MB");
        QTest::newRow("1GB") << qint64(1073741824) << QStringLiteral("1.00GB");
        QTest::newRow("5GB") << qint64(5368709120) << QStringLiteral("5.00GB");
        // 10737418240 needs more than 32 bits, so this row catches formatting done in a narrower
        // type.
        QTest::newRow("free limit, beyond 32 bits") << qint64(10737418240) << QStringLiteral("10.00GB");
    }

    void usedFormatted()
    {
        QFETCH(qint64, bytes);
        QFETCH(QString, text);
        MarzbanUser u;
        u.usedTraffic = bytes;
        QCOMPARE(u.usedFormatted(), text);
    }
};

QTEST_GUILESS_MAIN(TestModels)
#include "test_models.moc"

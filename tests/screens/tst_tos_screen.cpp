// The terms in both languages, their order, and a language change while the page is open.
#include "screens/screen_rig.h"
#include "screens/tos_screen.h"
#include "widgets/frame_clock.h"

#include <QLabel>
#include <QRegularExpression>
#include <QScrollArea>
#include <QTest>
#include <QTextDocumentFragment>

using namespace kivo;

namespace {

// The column's texts from top to bottom, with "[caution]" before each caution box's texts.
QStringList column(const TosScreen &page)
{
    // Reads only the direct children of the scroll area's inner widget, in the order children()
    // lists them. A child that is itself a label adds its raw text. Every label nested inside a
    // child adds plain text converted from its rich text, so HTML-formatted headings compare as
    // plain strings.
    QStringList out;
    const QWidget *col = page.findChild<QScrollArea *>(QStringLiteral("tosScroll"))->widget();
    for (QObject *child : col->children()) {
        auto *w = qobject_cast<QWidget *>(child);
        if (!w)
            continue;
        // The marker goes in before that child's nested labels, so the entry after "[caution]" is
        // the box's first label. order() depends on this.
        if (w->findChild<QWidget *>(QStringLiteral("tosCaution")))
            out << QStringLiteral("[caution]");
        if (auto *l = qobject_cast<QLabel *>(w))
            out << l->text();
        for (QLabel *l : w->findChildren<QLabel *>())
            out << QTextDocumentFragment::fromHtml(l->text()).toPlainText();
    }
    return out;
}

bool hasCyrillic(const QString &s)
{
    // Static, so the pattern is compiled once for all calls. The range is the Unicode Cyrillic
    // block.
    static const QRegularExpression cyr(QStringLiteral("[\\x{0400}-\\x{04FF}]"));
    return cyr.match(s).hasMatch();
}

} // namespace

class TstTosScreen : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // With animations off, each page built here is in its final state without any frames being
    // advanced.
    void initTestCase() { FrameClock::instance().setAnimationsEnabled(false); }

    void languages_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<bool>("russian");
        QTest::newRow("ru") << "ru" << true;
        QTest::newRow("en") << "en" << false;
        // Any code other than "ru" is expected to give the English text, so "de" gets the same
        // checks as "en".
        QTest::newRow("another code: English") << "de" << false;
    }

    void languages()
    {
        QFETCH(QString, code);
        QFETCH(bool, russian);
        test::ScreenRig rig;
        rig.setLanguage(code);
        TosScreen page(rig.services());
        const QStringList texts = column(page);
        QCOMPARE(page.title(), russian ? QStringLiteral("Пользовательское соглашение") : QStringLiteral("Terms of Service"));
        // The date line has to be the first entry, which means it is the column's topmost child.
        QCOMPARE(texts.first(), russian ? QStringLiteral("Последнее обновление: 22 марта 2026")
                                        : QStringLiteral("Last updated: March 22, 2026"));
        for (const QString &t : texts) {
            // Markers are plain ASCII, so checking them would fail every Russian row.
            if (t == QLatin1String("[caution]"))
                continue;
            // "Kivo VPN", "DDoS" and the like appear in both; a whole text is in one language.
            QVERIFY2(hasCyrillic(t) == russian, qPrintable(t));
        }
    }

    void order()
    {
        test::ScreenRig rig;
        rig.setLanguage(QStringLiteral("en"));
        TosScreen page(rig.services());
        const QStringList texts = column(page);
        QStringList headings;
        for (int i = 0; i < texts.size(); ++i) {
            // A marker becomes "caution: " plus the entry after it. value(i + 1) returns an empty
            // string rather than reading past the end. The digit pattern matches one digit only,
            // so it picks up headings 1 to 9.
            if (texts[i] == QLatin1String("[caution]"))
                headings << QStringLiteral("caution: ") + texts.value(i + 1);
            else if (QRegularExpression(QStringLiteral("^\\d\\. ")).match(texts[i]).hasMatch())
                headings << texts[i];
        }
        const QStringList expected{
            "1. General Provisions", "2. Service Description", "caution: Limitation of Liability", "3. Service Usage",
            "4. Prohibited Actions", "caution: Liability for Violations", "5. Limitation of Liability", "6. Privacy",
            "7. Termination of Services", "8. Agreement Changes"};
        QCOMPARE(headings, expected);
        QVERIFY(texts.contains(QStringLiteral(
            "Kivo VPN is a utility for changing IP addresses. The service is not intended for illegal activities.")));
    }

    void languageChangeWhileOpen()
    {
        test::ScreenRig rig;
        rig.setLanguage(QStringLiteral("ru"));
        TosScreen page(rig.services());
        // The page is sized and shown so that the language change reaches a page that is already
        // laid out and on screen.
        page.resize(400, 800);
        page.show();
        QVERIFY(column(page).contains(QStringLiteral("1. Общие положения")));
        rig.setLanguage(QStringLiteral("en"));
        QCOMPARE(page.title(), QStringLiteral("Terms of Service"));
        QVERIFY(column(page).contains(QStringLiteral("1. General Provisions")));
        // This absence check rejects a page that only adds English children and leaves the Russian
        // ones in its column.
        QVERIFY(!column(page).contains(QStringLiteral("1. Общие положения")));
    }
};

QTEST_MAIN(TstTosScreen)
#include "tst_tos_screen.moc"

// The support chat and the administrators' chat screens on the real Auth and Firestore
// emulators (with the project's rules): a message going both ways, how the bubbles look,
// blank input, the guest, a failed send, and the polls ending with their screens and at
// sign-out, seen as requests reaching the database.
#include "backend/firestore_values.h"
#include "core/log.h"
#include "screens/admin_chat_detail_screen.h"
#include "screens/admin_chat_list_screen.h"
#include "screens/chat_screen.h"
#include "screens/chat_widgets.h"
#include "screens/online_rig.h"
#include "services/auth_service.h"
#include "theme/app_theme.h"
#include "widgets/elided_label.h"
#include "widgets/frame_clock.h"
#include "widgets/navigator.h"
#include "widgets/snack_bar.h"

#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QTextEdit>

using namespace kivo;
using namespace kivo::test;

namespace {

const QRgb kDarkCard = 0xFF18181F;

QRect inWindow(const QWidget *w, const QWidget *window)
{
    return QRect(w->mapTo(window, QPoint(0, 0)), w->size());
}

// The field of a chat's input bar, whichever kind it is.
QString fieldText(const Page *page)
{
    if (auto *many = page->findChild<QTextEdit *>(QStringLiteral("chatInput")))
        return many->toPlainText();
    return page->findChild<QLineEdit *>(QStringLiteral("chatInput"))->text();
}

void type(Page *page, const QString &text)
{
    if (auto *many = page->findChild<QTextEdit *>(QStringLiteral("chatInput"))) {
        many->setFocus();
        // Enter breaks the line in the support chat.
        for (const QChar c : text) {
            if (c == QLatin1Char('\n'))
                QTest::keyClick(many, Qt::Key_Return);
            else
                QTest::keyClicks(many, QString(c));
        }
        return;
    }
    QTest::keyClicks(page->findChild<QLineEdit *>(QStringLiteral("chatInput")), text);
}

void clickSend(Page *page)
{
    QTest::mouseClick(page->findChild<QWidget *>(QStringLiteral("sendButton")), Qt::LeftButton);
}

QList<ChatBubble *> bubbles(const Page *page)
{
    return page->findChild<ChatMessageView *>(QStringLiteral("chatMessages"))->bubbles();
}

QStringList bubbleTexts(const Page *page)
{
    QStringList out;
    for (const ChatBubble *b : bubbles(page))
        out << b->text();
    return out;
}

} // namespace

class TstChatScreens : public QObject {
    Q_OBJECT
    AccountBackend m_backend;
    TestAccount m_user, m_other, m_admin;
    std::unique_ptr<OnlineApp> m_userApp, m_adminApp;

    static QString user(const TestAccount &a) { return QStringLiteral("users/") + a.uid; }
    static QString chatOf(const TestAccount &a) { return user(a) + QStringLiteral("/chat"); }
    int chatReads(const TestAccount &a) const { return m_backend.dbRelay.count(QStringLiteral("/") + chatOf(a), "GET"); }
    int chatWrites(const TestAccount &a) const
    {
        return m_backend.dbRelay.count(QStringLiteral("/") + chatOf(a), "POST");
    }
    int listPasses() const { return m_backend.dbRelay.count(QStringLiteral(":runQuery"), "POST"); }
    QStringList stored(const TestAccount &a) const
    {
        QStringList out;
        for (const QJsonObject &d : m_backend.ownerList(chatOf(a), QStringLiteral("timestamp desc")))
            out << *fs::Fields(d.value("fields").toObject()).string("text");
        return out;
    }
    std::optional<bool> unread(const TestAccount &a) const
    {
        return fs::Fields(m_backend.ownerGet(user(a))->value("fields").toObject()).boolean("hasUnreadMessages");
    }
    void seed(const TestAccount &a, const QString &text, const QDateTime &at, bool isAdmin)
    {
        QVERIFY(m_backend.ownerCreate(chatOf(a), {{"text", fs::stringValue(text)},
                                                  {"senderId", fs::stringValue(a.uid)},
                                                  {"timestamp", fs::timestampValue(at)},
                                                  {"isAdmin", fs::booleanValue(isAdmin)}}));
    }
    AdminChatListScreen *adminList()
    {
        for (int i = 0; i < m_adminApp->navigator()->depth(); ++i)
            if (auto *l = qobject_cast<AdminChatListScreen *>(m_adminApp->navigator()->at(i)))
                return l;
        return nullptr;
    }
    static QStringList listedUids(const AdminChatListScreen *list)
    {
        QStringList out;
        for (const QWidget *card : list->findChildren<QWidget *>(QStringLiteral("adminChatCard")))
            out << card->property("uid").toString();
        return out;
    }
    // Side, fill and the square corner of one bubble, on the window's picture.
    void checkBubble(OnlineApp &app, const ChatBubble *b, bool right, bool squareCorners)
    {
        const QImage img = app.picture();
        const QRect r = inWindow(b, &app.shell);
        if (right)
            QCOMPARE(r.right(), app.shell.width() - 16 - 1);
        else
            QCOMPARE(r.left(), 16);
        QVERIFY(r.width() <= app.shell.width() * 3 / 4);
        const QRgb fill = right ? Palette::primary : kDarkCard;
        // Inside the padding, at mid height.
        QCOMPARE(QColor(img.pixel(r.left() + 3, r.center().y())).rgb(), fill);
        const QPoint ownCorner = right ? QPoint(r.right(), r.bottom()) : QPoint(r.left(), r.bottom());
        const QPoint otherCorner = right ? QPoint(r.left(), r.bottom()) : QPoint(r.right(), r.bottom());
        QCOMPARE(QColor(img.pixel(ownCorner)).rgb() == fill, squareCorners);
        QVERIFY(QColor(img.pixel(otherCorner)).rgb() != fill);
        QVERIFY(QColor(img.pixel(r.topLeft())).rgb() != fill);
        QVERIFY(QColor(img.pixel(r.topRight())).rgb() != fill);
    }

private Q_SLOTS:
    void initTestCase()
    {
        Log::setConsoleEnabled(false);
        FrameClock::instance().setAnimationsEnabled(false);
        QString error;
        QVERIFY2(m_backend.start(&error), qPrintable(error));
        m_user = m_backend.signUp();
        m_other = m_backend.signUp();
        m_admin = m_backend.signUp();
        m_backend.makeAdmin(m_admin.uid);
        m_userApp = std::make_unique<OnlineApp>(m_backend);
        m_adminApp = std::make_unique<OnlineApp>(m_backend);
        QVERIFY(m_userApp->signIn(m_user));
        QVERIFY(m_adminApp->signIn(m_admin));
        QVERIFY(m_adminApp->rig.tree().authService().isAdmin());
        QVERIFY(m_backend.ownerUpdate(user(m_user), {{"email", fs::stringValue(m_user.email)}}));
        // The list shows the others' chats only when they wait for an answer.
        QVERIFY(m_backend.ownerUpdate(user(m_other), {{"hasUnreadMessages", fs::booleanValue(false)}}));
    }

    void init()
    {
        for (const TestAccount *a : {&m_user, &m_other}) {
            for (const QJsonObject &d : m_backend.ownerList(chatOf(*a)))
                QVERIFY(m_backend.ownerDelete(chatOf(*a) + '/' + d.value("name").toString().section('/', -1)));
            QVERIFY(m_backend.ownerUpdate(user(*a), {{"hasUnreadMessages", fs::booleanValue(false)}}));
        }
        m_backend.dbRelay.clearFaults();
        m_backend.dbRelay.clearRequests();
        m_userApp->rig.setLanguage(QStringLiteral("en"));
        m_adminApp->rig.setLanguage(QStringLiteral("en"));
    }

    void cleanup()
    {
        for (OnlineApp *app : {m_userApp.get(), m_adminApp.get()}) {
            while (app->navigator()->depth() > 1)
                app->pop();
        }
    }

    void cleanupTestCase()
    {
        m_userApp.reset();
        m_adminApp.reset();
    }

    // The user writes; the administrator finds the chat in the list, reads it and answers;
    // the answer shows in the user's chat; closing the chat takes it off the list.
    void messageBothWays()
    {
        auto *chat = new ChatScreen(m_userApp->services());
        m_userApp->push(chat);
        QCOMPARE(chat->title(), QStringLiteral("Support Chat"));
        QTRY_VERIFY(chat->findChild<ChatMessageView *>(QStringLiteral("chatMessages"))->hasList());
        type(chat, QStringLiteral("  My connection drops  "));
        clickSend(chat);
        QTRY_COMPARE(fieldText(chat), QString());
        QCOMPARE(stored(m_user), QStringList({"My connection drops"}));
        QCOMPARE(unread(m_user), std::optional<bool>(true));
        QTRY_COMPARE(bubbleTexts(chat), QStringList({"My connection drops"}));

        auto *list = new AdminChatListScreen(m_adminApp->services());
        m_adminApp->push(list);
        QCOMPARE(list->title(), QStringLiteral("User Questions"));
        QTRY_COMPARE_WITH_TIMEOUT(listedUids(list), QStringList({m_user.uid}), 8000);
        auto *card = list->findChild<QWidget *>(QStringLiteral("adminChatCard"));
        QCOMPARE(card->findChild<ElidedLabel *>(QStringLiteral("chatEmail"))->text(), m_user.email);
        QVERIFY(card->findChild<ElidedLabel *>(QStringLiteral("chatProfile"))->text().startsWith("Profile: "));
        QTest::mouseClick(card, Qt::LeftButton);
        auto *detail = qobject_cast<AdminChatDetailScreen *>(m_adminApp->navigator()->current());
        QVERIFY(detail);
        QCOMPARE(detail->summary().uid, m_user.uid);
        QVERIFY(detail->title().contains(QStringLiteral("UID: ") + m_user.uid));
        QTRY_COMPARE(bubbleTexts(detail), QStringList({"My connection drops"}));
        QTRY_VERIFY(detail->isVisible());

        type(detail, QStringLiteral("Try another server"));
        clickSend(detail);
        QTRY_COMPARE(fieldText(detail), QString());
        QCOMPARE(stored(m_user), QStringList({"Try another server", "My connection drops"}));
        QCOMPARE(unread(m_user), std::optional<bool>(false));
        // Newest at the bottom; the administrator's answers are at the right in their screen.
        QTRY_COMPARE(bubbleTexts(detail), QStringList({"My connection drops", "Try another server"}));
        checkBubble(*m_adminApp, bubbles(detail)[0], false, false);
        checkBubble(*m_adminApp, bubbles(detail)[1], true, false);

        // The user's chat takes the answer at its next read, at the left.
        QTRY_COMPARE_WITH_TIMEOUT(bubbleTexts(chat), QStringList({"My connection drops", "Try another server"}), 8000);
        checkBubble(*m_userApp, bubbles(chat)[0], true, true);
        checkBubble(*m_userApp, bubbles(chat)[1], false, true);

        // A new question brings the chat back into the list below; closing it takes it off.
        type(chat, QStringLiteral("Thanks, it works"));
        clickSend(chat);
        QTRY_COMPARE(fieldText(chat), QString());
        QTRY_COMPARE_WITH_TIMEOUT(listedUids(list), QStringList({m_user.uid}), 8000);
        QTest::mouseClick(detail->findChild<QWidget *>(QStringLiteral("closeChatButton")), Qt::LeftButton);
        QCOMPARE(m_adminApp->navigator()->current(), list);
        QTRY_COMPARE(unread(m_user), std::optional<bool>(false));
        QTRY_COMPARE_WITH_TIMEOUT(listedUids(list), QStringList(), 8000);
        QTRY_VERIFY(list->findChild<QWidget *>(QStringLiteral("adminChatsEmpty"))->isVisible());
    }

    // "HH:mm" whatever the language, and the chat's order from the top.
    void timesAndOrder_data()
    {
        QTest::addColumn<QString>("lang");
        QTest::newRow("ru") << "ru";
        QTest::newRow("en") << "en";
    }
    void timesAndOrder()
    {
        QFETCH(QString, lang);
        m_userApp->rig.setLanguage(lang);
        const QDate day = QDate::currentDate().addDays(-1);
        seed(m_user, "morning", QDateTime(day, QTime(9, 5)).toUTC(), false);
        seed(m_user, "evening", QDateTime(day, QTime(21, 40)).toUTC(), false);
        seed(m_user, "answer", QDateTime(day, QTime(21, 45)).toUTC(), true);
        auto *chat = new ChatScreen(m_userApp->services());
        m_userApp->push(chat);
        QTRY_COMPARE(bubbleTexts(chat), QStringList({"morning", "evening", "answer"}));
        QStringList times;
        for (const ChatBubble *b : bubbles(chat))
            times << b->time();
        QCOMPARE(times, QStringList({"09:05", "21:40", "21:45"}));
        // The newest is the lowest and in view.
        const QList<ChatBubble *> b = bubbles(chat);
        QVERIFY(inWindow(b[2], &m_userApp->shell).top() > inWindow(b[1], &m_userApp->shell).bottom());
        checkBubble(*m_userApp, b[2], false, true);
    }

    // A field of blanks and line breaks sends nothing and keeps what it holds.
    void blankSendsNothing_data()
    {
        QTest::addColumn<bool>("admin");
        QTest::addColumn<QString>("text");
        QTest::newRow("user: spaces") << false << QStringLiteral("   ");
        QTest::newRow("user: line breaks") << false << QStringLiteral("\n\n");
        QTest::newRow("user: both") << false << QStringLiteral(" \n \n ");
        QTest::newRow("administrator: spaces") << true << QStringLiteral("    ");
    }
    void blankSendsNothing()
    {
        QFETCH(bool, admin);
        QFETCH(QString, text);
        OnlineApp &app = admin ? *m_adminApp : *m_userApp;
        Page *page = admin ? static_cast<Page *>(new AdminChatDetailScreen(app.services(), {m_user.uid, m_user.email, "X"}))
                           : new ChatScreen(app.services());
        app.push(page);
        type(page, text);
        QCOMPARE(fieldText(page), text);
        clickSend(page);
        QCoreApplication::processEvents();
        QCOMPARE(fieldText(page), text);
        QCOMPARE(chatWrites(m_user), 0);
        QCOMPARE(stored(m_user), QStringList());
    }

    // A guest reaches the chat but cannot write: it needs an account.
    void guest()
    {
        OnlineApp guest(m_backend);
        guest.rig.tree().authService().skip();
        guest.rig.setLanguage(QStringLiteral("ru"));
        auto *chat = new ChatScreen(guest.services());
        guest.push(chat);
        QVERIFY(chat->findChild<QWidget *>(QStringLiteral("chatNotice"))->isVisible());
        QVERIFY(chat->findChild<QLabel *>(QStringLiteral("chatNoticeText"))->text().contains("аккаунт"));
        QVERIFY(!chat->findChild<QWidget *>(QStringLiteral("chatInput"))->isEnabled());
        QVERIFY(!chat->findChild<QWidget *>(QStringLiteral("sendButton"))->isEnabled());
        guest.rig.setLanguage(QStringLiteral("en"));
        QVERIFY(chat->findChild<QLabel *>(QStringLiteral("chatNoticeText"))->text().contains("needs an account"));
        QCOMPARE(m_backend.dbRelay.requests().size(), 0);
    }

    // While its screen is open a chat is read every 3 s, and the administrators' list
    // every 5 s; once the screens are gone no further request reaches the database.
    void pollsEndWithTheirScreens()
    {
        auto *chat = new ChatScreen(m_userApp->services());
        m_userApp->push(chat);
        auto *list = new AdminChatListScreen(m_adminApp->services());
        m_adminApp->push(list);
        auto *detail = new AdminChatDetailScreen(m_adminApp->services(), {m_other.uid, m_other.email, "X"});
        m_adminApp->push(detail);
        QTRY_VERIFY_WITH_TIMEOUT(chatReads(m_user) >= 2 && chatReads(m_other) >= 2 && listPasses() >= 2, 15000);

        m_userApp->pop();
        m_adminApp->pop();
        QTRY_VERIFY_WITH_TIMEOUT(listPasses() >= 3, 8000); // the list below still polls
        m_adminApp->pop();
        QTest::qWait(300); // answers already on their way
        const int userReads = chatReads(m_user), otherReads = chatReads(m_other), passes = listPasses();
        // Two periods of the slower poll.
        QTest::qWait(11000);
        QCOMPARE(chatReads(m_user), userReads);
        QCOMPARE(chatReads(m_other), otherReads);
        QCOMPARE(listPasses(), passes);
    }

    // Signing out ends the polls of the screens still open.
    void pollsEndAtSignOut()
    {
        auto *chat = new ChatScreen(m_userApp->services());
        m_userApp->push(chat);
        auto *list = new AdminChatListScreen(m_adminApp->services());
        m_adminApp->push(list);
        QTRY_VERIFY_WITH_TIMEOUT(chatReads(m_user) >= 2 && listPasses() >= 2, 15000);
        QVERIFY(m_userApp->signOut());
        QVERIFY(m_adminApp->signOut());
        QTest::qWait(300);
        const int reads = chatReads(m_user), passes = listPasses();
        QTest::qWait(11000);
        QCOMPARE(chatReads(m_user), reads);
        QCOMPARE(listPasses(), passes);
        // The signed-out user's messages are not left on screen.
        QVERIFY(bubbles(chat).isEmpty());
        m_userApp->pop();
        m_adminApp->pop();
        QVERIFY(m_userApp->signIn(m_user));
        QVERIFY(m_adminApp->signIn(m_admin));
    }

    // With the database gone a send fails: the text stays in the field and an error shows,
    // in the user's chat and in the administrator's. (The emulator is shared by the whole
    // run: its relay closes every connection instead, as a stopped server would.)
    void failedSendKeepsText()
    {
        FaultRelay::Fault gone;
        gone.action = FaultRelay::Action::Close;
        gone.times = -1;
        m_backend.dbRelay.addFault(gone);
        for (const bool admin : {false, true}) {
            OnlineApp &app = admin ? *m_adminApp : *m_userApp;
            Page *page = admin ? static_cast<Page *>(
                                     new AdminChatDetailScreen(app.services(), {m_user.uid, m_user.email, "X"}))
                               : new ChatScreen(app.services());
            app.push(page);
            type(page, QStringLiteral("Is anyone there?"));
            clickSend(page);
            QVERIFY(page->findChild<ChatInputBar *>()->isSending());
            QTRY_VERIFY_WITH_TIMEOUT(!page->findChild<ChatInputBar *>()->isSending(), 20000);
            QCOMPARE(fieldText(page), QStringLiteral("Is anyone there?"));
            const QString notice = SnackBarQueue::of(page)->currentText();
            QVERIFY2(notice.contains(admin ? QStringLiteral("не отправлен") : QStringLiteral("not sent")),
                     qPrintable(notice));
            QVERIFY(page->findChild<QWidget *>(QStringLiteral("sendButton"))->isEnabled());
        }
    }
};

QTEST_MAIN(TstChatScreens)
#include "tst_chat_screens.moc"

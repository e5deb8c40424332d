// Pictures of the devices screen, the support chat and the administrators' chats, filled
// with lists as their services deliver them.
#include "screens/admin_chat_detail_screen.h"
#include "screens/admin_chat_list_screen.h"
#include "screens/chat_screen.h"
#include "screens/devices_screen.h"
#include "screens/render_registry.h"
#include "services/auth_service.h"
#include "widgets/app_shell.h"
#include "widgets/navigator.h"
#include "widgets/overlay.h"
#include "widgets/pill_button.h"

#include <QAbstractButton>
#include <QCoreApplication>

using namespace kivo;

namespace {

// Today's date at h:m, so the chat's times fall on the current day whenever the pictures run.
QDateTime today(int h, int m)
{
    return QDateTime(QDate::currentDate(), QTime(h, m));
}

// Shared by the support chat and the administrator's chat pictures.
QList<ChatMessage> conversation()
{
    // Newest first.
    return {
        {QStringLiteral("Попробуйте сервер в Нидерландах и обновите подписку в настройках. Если не поможет — "
                        "пришлите, пожалуйста, логи."),
         today(21, 40), true},
        {QStringLiteral("Since this morning the connection drops every few minutes."), today(21, 32), false},
        {QStringLiteral("Hello!"), today(21, 31), false},
        {QStringLiteral("Здравствуйте! Чем можем помочь?"), today(9, 5), true},
    };
}

} // namespace

KIVO_PICTURES(chats)
{
    ctx.root.apply(test::readyState(ctx, true));
    Navigator *nav = ctx.root.shell()->navigator();

    auto *devices = new DevicesScreen(ctx.root.services());
    // Fixed dates keep the devices picture the same from run to run, unlike the chat's times.
    devices->showSessions({
        {QStringLiteral("this"), QStringLiteral("WORK-LAPTOP"), QStringLiteral("linux"), QDateTime(QDate(2026, 3, 16), QTime(14, 7)), true},
        {QStringLiteral("b"), QStringLiteral("HOME-PC"), QStringLiteral("windows"), QDateTime(QDate(2026, 3, 5), QTime(9, 41)), false},
        {QStringLiteral("c"), QStringLiteral("Pixel 8"), QStringLiteral("android"), QDateTime(QDate(2026, 2, 28), QTime(23, 15)), false},
    });
    nav->push(devices);
    ctx.save(ctx.root, QStringLiteral("devices"));
    // Keeps the first logoutButton visible within the devices screen; once other is set the
    // ternary keeps it. With no visible button other stays null and devices-logout is not taken.
    QAbstractButton *other = nullptr;
    for (QAbstractButton *b : devices->findChildren<QAbstractButton *>(QStringLiteral("logoutButton")))
        other = other ? other : (b->isVisibleTo(devices) ? b : nullptr);
    if (other) {
        other->click();
        ctx.save(ctx.root, QStringLiteral("devices-logout"));
        // Closes the overlay on top, if any, and deletes it at once so it cannot appear in later
        // pictures.
        if (Overlay *top = ctx.root.shell()->overlays()->top())
            top->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    nav->pop();
    // Deletes the popped devices screen now, before the chat is pushed.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    // Offline the service answers one empty list at once: the pictures' lists come after it.
    auto *chat = new ChatScreen(ctx.root.services());
    nav->push(chat);
    // Lets the service's immediate empty answer arrive first; after it, showMessages on the next
    // line is not replaced by that empty list.
    QCoreApplication::processEvents();
    chat->showMessages(conversation());
    ctx.save(ctx.root, QStringLiteral("chat"));
    nav->pop();

    auto *list = new AdminChatListScreen(ctx.root.services());
    nav->push(list);
    QCoreApplication::processEvents();
    list->showChats({{QStringLiteral("u1"), QStringLiteral("anna.petrova@example.com"), QStringLiteral("KIVO-7F3A")},
                     {QStringLiteral("u2"), QStringLiteral("No Email"), QStringLiteral("Unknown")}});
    ctx.save(ctx.root, QStringLiteral("admin-chats"));
    // The same screen with an empty list gives the empty-state picture.
    list->showChats({});
    ctx.save(ctx.root, QStringLiteral("admin-chats-empty"));

    auto *detail = new AdminChatDetailScreen(ctx.root.services(),
                                             {QStringLiteral("Xk2m9QpL0aVb3cRt7uWy5zE1"),
                                              QStringLiteral("anna.petrova@example.com"), QStringLiteral("KIVO-7F3A")});
    nav->push(detail);
    QCoreApplication::processEvents();
    detail->showMessages(conversation());
    ctx.save(ctx.root, QStringLiteral("admin-chat"));
    // Back to the first page before the guest part.
    nav->popToFirst();

    // A guest reaches the chat too, and learns that it needs an account.
    ctx.rig.tree().authService().skip();
    ctx.root.apply(test::readyState(ctx, true));
    nav->push(new ChatScreen(ctx.root.services()));
    ctx.save(ctx.root, QStringLiteral("chat-guest"));
    nav->popToFirst();
}

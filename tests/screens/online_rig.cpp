/*
 * Gives a screen test one app window on the backend's configuration: the constructor waits for the
 * remote configuration and for the account service to settle, then themes the shell, puts a base
 * page on its navigator and shows it at 400 x 800. Each helper below starts an action and then
 * polls with a timeout until the app has caught up, so a test can check the result right after the
 * call returns.
 */
#include "screens/online_rig.h"

#include "services/auth_service.h"
#include "services/remote_config_service.h"
#include "support/wait.h"
#include "theme/app_theme.h"
#include "widgets/navigator.h"

#include <QPointer>
#include <QTest>

namespace kivo::test {

OnlineApp::OnlineApp(const AccountBackend &backend, bool dark) : rig(backend.config())
{
    // The administrators' list comes with the remote configuration.
    wait(rig.tree().remoteConfigService().init());
    AuthService &auth = rig.tree().authService();
    // Later steps need an initialized account service with no pending work; the poll gives up
    // after 20 s, and its result is not checked.
    QTest::qWaitFor([&] { return auth.isInitialized() && auth.backgroundTasks() == 0; }, 20000);
    AppTheme::apply(&shell, AppTheme::theme(dark));
    // The page the screens are opened from (the settings, in the app).
    auto *base = new Page;
    base->setObjectName(QStringLiteral("basePage"));
    shell.navigator()->push(base);
    shell.resize(400, 800);
    shell.show();
}

OnlineApp::~OnlineApp()
{
    AuthService &auth = rig.tree().authService();
    // Whatever still runs resumes into the account service: let it end first.
    QTest::qWaitFor([&] { return auth.backgroundTasks() == 0; }, 40000);
}

bool OnlineApp::signIn(const TestAccount &account)
{
    AuthService &auth = rig.tree().authService();
    // Awaiting the call is not enough: success is judged by the poll below, which needs the
    // signed-in uid to match the account, no background tasks left and a loaded profile, within 20
    // s.
    wait(auth.signInWithEmail(account.email, kAccountPassword));
    return QTest::qWaitFor(
        [&] {
            return auth.uid() == account.uid && auth.isInitialized() && auth.backgroundTasks() == 0 &&
                   auth.profile().has_value();
        },
        20000);
}

bool OnlineApp::signOut()
{
    AuthService &auth = rig.tree().authService();
    wait(auth.signOut());
    // Signed out means the uid is empty and no background task is still running.
    return QTest::qWaitFor([&] { return !auth.uid() && auth.backgroundTasks() == 0; }, 20000);
}

Navigator *OnlineApp::navigator() const
{
    return shell.navigator();
}

void OnlineApp::push(Page *page)
{
    navigator()->push(page);
    QTest::qWaitFor([&] { return page->isVisible(); }, 5000);
    QCoreApplication::processEvents();
}

void OnlineApp::pop()
{
    // The QPointer turns null once the popped page is destroyed, which is how the wait below knows
    // the pop has finished.
    const QPointer<Page> top = navigator()->current();
    navigator()->pop();
    QTest::qWaitFor([&] { return top.isNull(); }, 5000);
}

QImage OnlineApp::picture()
{
    // Pending layout and paint events are handled first, so the grab shows the latest state.
    QCoreApplication::processEvents();
    return shell.grab().toImage();
}

} // namespace kivo::test

#pragma once
// The screens on the real backend peers: the Auth and Firestore emulators with the
// project's rules, behind the account tests' relays (which count every request), and one
// app per signed-in user, shown in a window of its own at 400 x 800.

#include "account_services/account_fixture.h"
#include "screens/screen_rig.h"
#include "widgets/app_shell.h"
#include "widgets/navigator.h"

#include <memory>

namespace kivo::test {

class OnlineApp {
public:
    explicit OnlineApp(const AccountBackend &backend, bool dark = true);
    ~OnlineApp();

    // Signs in through the app's account service and waits until the profile is read.
    bool signIn(const TestAccount &account);
    bool signOut();

    ScreenServices services() { return rig.services(); }
    Navigator *navigator() const;
    // Pushes `page` over the app's base page and waits until it is on screen.
    void push(Page *page);
    // Pops the top page and waits until it is gone.
    void pop();
    // The window as it is painted now.
    QImage picture();

    ScreenRig rig;
    AppShell shell;
};

} // namespace kivo::test

#pragma once

#include "screens/screen_services.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QStackedLayout;

namespace kivo {

class AppShell;
class StatusPage;

// The root of the screens. On every change of the services it watches it picks what the
// window shows: the backend-error page, the loading page, the profile-error page, the
// maintenance page, or the application proper with the sign-in or the home screen first.
class KivoVpnApp : public QWidget {
    Q_OBJECT
public:
    enum class Shown { backendError, loading, profileError, maintenance, app };
    enum class FirstScreen { none, auth, home };

    // What the choice reads from the services.
    struct State {
        bool configLoaded = false;
        bool langLoaded = false;
        bool authInitialized = false;
        std::optional<QString> lastError;
        bool maintenance = false;
        QString maintenanceMessage;
        bool hasUser = false; // a signed-in user or a stored session
        bool guest = false;
        QString uid;
        bool dark = true;
        QString locale = QStringLiteral("ru");
    };

    struct Options {
        // Records this device's session; replaced in tests.
        std::function<void()> recordSession;
        // Milliseconds of a monotonic clock, for the recording interval; replaced in tests.
        std::function<qint64()> now;
    };

    KivoVpnApp(ScreenServices services, bool configLoaded, Options options = {}, QWidget *parent = nullptr);
    ~KivoVpnApp() override;

    static Shown choose(const State &state);
    static FirstScreen firstScreenFor(const State &state);
    // Whether a device session belongs to this state: a user, not a guest.
    static bool recordsSession(const State &state);

    // Reads the services and shows what they call for.
    void refresh();
    // Shows what `state` calls for (the services' reading, or a test's).
    void apply(const State &state);

    Shown shown() const { return m_shown; }
    FirstScreen firstScreen() const { return m_first; }
    AppShell *shell() const { return m_shell; }
    const ScreenServices &services() const { return m_services; }

    // A device session is recorded again after this long at most.
    static constexpr qint64 kSessionRefreshMs = 15 * 60 * 1000;
    static constexpr int kThemeFadeMs = 200;

private:
    State read() const;
    void initDesktopOnce();
    void maybeRecordSession(const State &state);
    void showPage(Shown shown, const State &state);
    void applyTheme(bool dark);

    ScreenServices m_services;
    const bool m_configLoaded;
    Options m_options;
    bool m_desktopInitialized = false;
    QStackedLayout *m_stack;
    QWidget *m_loading;
    StatusPage *m_backendError;
    StatusPage *m_profileError;
    StatusPage *m_maintenance;
    AppShell *m_shell;
    Shown m_shown = Shown::loading;
    FirstScreen m_first = FirstScreen::none;
    std::optional<bool> m_dark;
    std::optional<QString> m_recordedFor; // the user whose session was recorded last
    qint64 m_recordedAt = 0;
};

} // namespace kivo

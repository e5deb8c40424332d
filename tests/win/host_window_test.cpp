// The host window and the host program's run with an engine of plain Win32 windows in
// place of the program's Qt engine: what the host asks of the engine, in which order, and
// what it does with the answers.
#include "window_test_support.h"
#include "host/windows/native/engine_view_window.h"
#include "host/windows/native/host_main.h"
#include "host/windows/native/host_window.h"
#include "host/windows/native/native_plugins.h"

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace host = kivo::host;
using wintest::drainMessages;
using wintest::rectIn;
using wintest::sameRect;

namespace {

// What the engine was asked, in order: "create 640x480", "registrar tray", "register tray",
// "frame callback", "redraw", "offer 0x5", "fonts", "released".
std::vector<std::string> calls;

// Set by reset before each case and read live by the fake controller, so a change takes effect on
// the next call.
struct EngineSettings {
    // False leaves the controller without an engine, so engine() returns null.
    bool engineStarts = true;
    // False leaves the controller without a view, so view() returns null.
    bool viewMade = true;
    // Messages the engine handles itself, with this result.
    std::vector<UINT> handled;
    // Returned for every message in handled, so a test can tell the engine's answer from the
    // window's.
    LRESULT handledResult = 42;
    // The next frame comes when the view gets this message (posted by a forced redraw).
    bool frameOnRedraw = false;
    // After its first frame the app asks the window to close.
    bool closeAfterFirstFrame = false;
} settings;

// The project as CreateViewController received it: the three paths narrowed to char, the entry
// point and the count of entry arguments.
std::vector<std::string> projectSeen;

bool called(const std::string &call)
{
    for (const std::string &c : calls)
        if (c == call)
            return true;
    return false;
}

// First position of the call, or -1 when absent; if both names are absent, -1 == -2 - 1 is false,
// so the order checks fail.
int indexOf(const std::string &call)
{
    for (size_t i = 0; i < calls.size(); ++i)
        if (calls[i] == call)
            return int(i);
    return -1;
}

// WM_FONTCHANGE gives "0x1d" and WM_CLOSE "0x10", the forms the expected call lists use.
std::string hex(UINT message)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%x", message);
    return text;
}

// Posted to the view by ForceRedraw when frameOnRedraw is set, so a frame arrives through the
// message loop rather than inside the redraw call.
constexpr UINT kPresentFrame = WM_APP + 1;

class FakeEngine : public host::Engine {
public:
    // One registrar per name, made on the first request and returned again for repeats; the map
    // keeps it alive as long as the engine.
    host::PluginRegistrar *GetRegistrarForPlugin(const char *name) override
    {
        calls.push_back(std::string("registrar ") + name);
        std::unique_ptr<host::PluginRegistrar> &r = registrars[name];
        if (!r)
            r = std::make_unique<host::PluginRegistrar>();
        return r.get();
    }
    void ReloadSystemFonts() override { calls.push_back("fonts"); }
    // A later callback replaces an earlier one.
    void SetNextFrameCallback(std::function<void()> callback) override
    {
        calls.push_back("frame callback");
        nextFrame = std::move(callback);
    }

    std::map<std::string, std::unique_ptr<host::PluginRegistrar>> registrars;
    std::function<void()> nextFrame;
};

// Set by the controller's constructor and cleared by its destructor, so the view procedure never
// reaches an engine that has been released.
FakeEngine *currentEngine = nullptr;

LRESULT CALLBACK viewProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == kPresentFrame && currentEngine && currentEngine->nextFrame) {
        // The callback is moved out before it runs, so a callback that sets the next one is not
        // overwritten afterwards.
        std::function<void()> frame = std::move(currentEngine->nextFrame);
        calls.push_back("frame presented");
        frame();
        if (settings.closeAfterFirstFrame)
            PostMessageW(GetAncestor(window, GA_ROOT), WM_CLOSE, 0, 0);
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

class FakeView : public host::View {
public:
    FakeView()
    {
        // Each view registers the class again; a repeat registration fails but the class already
        // exists, so creation still succeeds.
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = viewProcedure;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = L"FakeEngineView";
        RegisterClassW(&windowClass);
        // Like an engine's view: a child window waiting for its parent.
        hwnd = CreateWindowExW(0, L"FakeEngineView", L"", WS_CHILD | WS_VISIBLE, 0, 0, 10, 10, HWND_MESSAGE, nullptr,
                               windowClass.hInstance, nullptr);
    }
    ~FakeView() override { DestroyWindow(hwnd); }
    HWND GetNativeWindow() const override { return hwnd; }
    HWND hwnd;
};

class FakeController : public host::ViewController {
public:
    FakeController()
    {
        if (settings.engineStarts)
            engine_ = std::make_unique<FakeEngine>();
        if (settings.viewMade)
            view_ = std::make_unique<FakeView>();
        currentEngine = engine_.get();
    }
    // Recorded so tests can check the engine was released, and how often.
    ~FakeController() override
    {
        calls.push_back("released");
        currentEngine = nullptr;
    }
    host::Engine *engine() const override { return engine_.get(); }
    host::View *view() const override { return view_.get(); }
    // Every message is recorded as offered; nullopt leaves it to the host window.
    std::optional<LRESULT> HandleTopLevelWindowProc(HWND, UINT message, WPARAM, LPARAM) override
    {
        calls.push_back("offer " + hex(message));
        for (UINT m : settings.handled)
            if (m == message)
                return settings.handledResult;
        return std::nullopt;
    }
    void ForceRedraw() override
    {
        calls.push_back("redraw");
        // No post happens without a view, as in the cases where the view is not made.
        if (settings.frameOnRedraw && view_)
            PostMessageW(view_->hwnd, kPresentFrame, 0, 0);
    }

private:
    std::unique_ptr<FakeEngine> engine_;
    std::unique_ptr<FakeView> view_;
};

void reset(const EngineSettings &s = {})
{
    // Leftover messages from the previous case run before calls is cleared, so nothing they record
    // lands in the next case.
    drainMessages();
    calls.clear();
    settings = s;
}

} // namespace

// The engine runtime and the plug-ins of this test program.
std::unique_ptr<host::ViewController> host::CreateViewController(int width, int height, const EngineProject &project)
{
    // Records the size the host asks for, which the tests compare with the client area and not the
    // outer 640x480.
    calls.push_back("create " + std::to_string(width) + "x" + std::to_string(height));
    // Each wide character is narrowed by plain conversion, which keeps the ASCII paths the tests
    // use.
    projectSeen = {std::string(project.assetsPath.begin(), project.assetsPath.end()),
                   std::string(project.icuDataPath.begin(), project.icuDataPath.end()),
                   std::string(project.appLibraryPath.begin(), project.appLibraryPath.end()), project.entrypoint,
                   std::to_string(project.entrypointArguments.size())};
    return std::make_unique<FakeController>();
}

// Defined empty here; the host program's call needs it to link.
void host::ResyncOutputStreams() {}

namespace {
// Each registration in order, with the registrar pointer it received, for comparison with the
// plug-in table.
std::vector<std::pair<std::string, host::PluginRegistrar *>> registered;
void recordRegistration(const char *name, host::PluginRegistrar *registrar)
{
    calls.push_back(std::string("register ") + name);
    registered.emplace_back(name, registrar);
}
} // namespace

extern "C" {
// The host calls these C entry points; each recorded name must match the table's registrationName
// at the same position.
void DocumentDatabasePluginRegisterWithRegistrar(host::PluginRegistrar *r) { recordRegistration("document_database", r); }
void ConnectivityPluginRegisterWithRegistrar(host::PluginRegistrar *r) { recordRegistration("connectivity", r); }
void AuthenticationPluginRegisterWithRegistrar(host::PluginRegistrar *r) { recordRegistration("authentication", r); }
void BackendCorePluginRegisterWithRegistrar(host::PluginRegistrar *r) { recordRegistration("backend_core", r); }
void SecureStoragePluginRegisterWithRegistrar(host::PluginRegistrar *r) { recordRegistration("secure_storage", r); }
void HotKeyPluginRegisterWithRegistrar(host::PluginRegistrar *r) { recordRegistration("hot_key", r); }
void ScreenInformationPluginRegisterWithRegistrar(host::PluginRegistrar *r) { recordRegistration("screen_information", r); }
void SharePluginRegisterWithRegistrar(host::PluginRegistrar *r) { recordRegistration("share", r); }
void TrayPluginRegisterWithRegistrar(host::PluginRegistrar *r) { recordRegistration("tray", r); }
void UrlLauncherPluginRegisterWithRegistrar(host::PluginRegistrar *r) { recordRegistration("url_launcher", r); }
void WindowManagerPluginRegisterWithRegistrar(host::PluginRegistrar *r) { recordRegistration("window_manager", r); }
}

TEST_CASE("the engine starts for the client area and its view fills the window, which waits for the first frame")
{
    reset();
    registered.clear();
    // From the folder "data", the project must yield data\app_assets, data\icudtl.dat and
    // data\app.so, an empty entry point and no entry arguments.
    host::HostWindow window(host::EngineProject(L"data"));
    CHECK(window.Open(L"kivo_vpn", 10, 10, 640, 480));
    const RECT client = window.ClientArea();
    CHECK(calls.size() > 0 && calls[0] == "create " + std::to_string(client.right) + "x" + std::to_string(client.bottom));
    CHECK((projectSeen == std::vector<std::string>{"data\\app_assets", "data\\icudtl.dat", "data\\app.so", "", "0"}));

    // Every plug-in, in the table's order, with the registrar the engine has for its name.
    CHECK(registered.size() == host::kNativePlugins.size());
    // Every engine this program makes is a FakeEngine, which the cast relies on.
    auto *engine = static_cast<FakeEngine *>(window.Controller()->engine());
    for (size_t i = 0; i < registered.size() && i < host::kNativePlugins.size(); ++i) {
        const std::string name = host::kNativePlugins[i].registrationName;
        // operator[] adds a null entry for a name never requested, which then fails the pointer
        // comparison.
        if (registered[i].first != name || registered[i].second != engine->registrars[name].get()) {
            std::printf("  position %zu: %s\n", i + 1, registered[i].first.c_str());
            CHECK(false);
        }
        // Each registrar is requested immediately before its plug-in registers.
        CHECK(indexOf("registrar " + name) == indexOf("register " + name) - 1);
    }

    const HWND view = window.Controller()->view()->GetNativeWindow();
    CHECK(GetParent(view) == window.Handle());
    CHECK(window.Content() == view);
    CHECK(sameRect(rectIn(view, window.Handle()), client));
    // The frame callback is in place before the redraw that leads to the frame.
    CHECK(indexOf("register window_manager") < indexOf("frame callback"));
    CHECK(indexOf("frame callback") < indexOf("redraw"));

    drainMessages();
    // The window stays hidden until the engine's first frame, so the stored callback is run
    // directly here.
    CHECK(!IsWindowVisible(window.Handle()));
    engine->nextFrame();
    CHECK(IsWindowVisible(window.Handle()));
}

TEST_CASE("an engine or a view that cannot be made fails the opening and leaves the window hidden")
{
    struct Row {
        const char *what;
        bool engineStarts;
        bool viewMade;
    };
    // Each row lacks the engine, the view or both; opening must fail in all three.
    for (const Row &row : std::vector<Row>{{"no engine", false, true}, {"no view", true, false}, {"neither", false, false}}) {
        EngineSettings s;
        s.engineStarts = row.engineStarts;
        s.viewMade = row.viewMade;
        reset(s);
        registered.clear();
        host::HostWindow window(host::EngineProject(L"data"));
        const bool opened = window.Open(L"kivo_vpn", 10, 10, 640, 480);
        // The window must still exist, merely hidden, for hidden to be true.
        const bool hidden = IsWindow(window.Handle()) && !IsWindowVisible(window.Handle());
        // A failed opening must register no plug-in and ask for no frame callback.
        if (opened || !hidden || !registered.empty() || called("frame callback")) {
            std::printf("  %s: opened %d, hidden %d, plug-ins %zu\n", row.what, int(opened), int(hidden), registered.size());
            CHECK(false);
        }
        // The controller stays until teardown; a font change reaches an engine only if it started.
        SendMessageW(window.Handle(), WM_FONTCHANGE, 0, 0);
        // With no engine there is nothing to reload, yet the message still reaches the window.
        CHECK(called("fonts") == row.engineStarts);
    }
}

TEST_CASE("the engine sees every message first; what it handles stops there")
{
    struct Row {
        const char *what;
        UINT message;
        bool engineHandles;
    };
    const std::vector<Row> rows = {
        {"size, the window's own", WM_SIZE, false},
        {"size, taken by the engine", WM_SIZE, true},
        {"close, taken by the engine", WM_CLOSE, true},
        {"close, the window's own", WM_CLOSE, false},
    };
    for (const Row &row : rows) {
        // With handled empty, the window handles the message itself.
        EngineSettings s;
        if (row.engineHandles)
            s.handled = {row.message};
        reset(s);
        host::HostWindow window(host::EngineProject(L"data"));
        CHECK(window.Open(L"kivo_vpn", 10, 10, 640, 480));
        // Shown, so that WM_SIZE and the view's rectangle use a real client area.
        window.ShowNormal();
        const HWND view = window.Content();
        // Put the view off the client area: the window's own WM_SIZE puts it back.
        MoveWindow(view, 5, 5, 20, 20, FALSE);
        calls.clear();
        // Both parameters are zero, so for WM_SIZE a host that sized the view from lparam would
        // give 0 x 0 and fail the coverage check.
        const LRESULT result = SendMessageW(window.Handle(), row.message, 0, 0);
        bool ok = !calls.empty() && calls[0] == "offer " + hex(row.message);
        if (row.message == WM_SIZE) {
            const bool covered = sameRect(rectIn(view, window.Handle()), window.ClientArea());
            ok = ok && covered == !row.engineHandles;
        } else {
            // The window's own WM_CLOSE destroys it; a close the engine takes leaves it open.
            ok = ok && (IsWindow(window.Handle()) != FALSE) == row.engineHandles;
        }
        if (row.engineHandles)
            ok = ok && result == settings.handledResult;
        if (!ok) {
            std::printf("  %s: result %lld, calls", row.what, static_cast<long long>(result));
            for (const std::string &c : calls)
                std::printf(" [%s]", c.c_str());
            std::printf("\n");
            CHECK(false);
        }
    }
}

TEST_CASE("a font change reloads the engine's fonts and still reaches the window")
{
    reset();
    host::HostWindow window(host::EngineProject(L"data"));
    CHECK(window.Open(L"kivo_vpn", 10, 10, 640, 480));
    calls.clear();
    CHECK(SendMessageW(window.Handle(), WM_FONTCHANGE, 0, 0) == 0);
    // The engine is offered the message first and declines it; only then does the host reload the
    // fonts.
    CHECK((calls == std::vector<std::string>{"offer 0x1d", "fonts"}));

    // Taken by the engine: no reload from the window.
    EngineSettings s;
    s.handled = {WM_FONTCHANGE};
    // The window stays open; reset only changes the settings that the controller reads on its next
    // call.
    reset(s);
    SendMessageW(window.Handle(), WM_FONTCHANGE, 0, 0);
    CHECK((calls == std::vector<std::string>{"offer 0x1d"}));
}

TEST_CASE("destroying the window releases the engine; later messages go to the window alone")
{
    reset();
    host::HostWindow window(host::EngineProject(L"data"));
    // With quitting on close set, destroying the window must post exactly one WM_QUIT.
    window.SetQuitWhenClosed(true);
    CHECK(window.Open(L"kivo_vpn", 10, 10, 640, 480));
    calls.clear();
    DestroyWindow(window.Handle());
    CHECK(called("released"));
    CHECK(window.Controller() == nullptr);
    CHECK(window.Handle() == nullptr);
    int quits = 0;
    MSG msg;
    // Counts WM_QUIT among whatever messages are queued.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
        quits += msg.message == WM_QUIT;
    CHECK(quits == 1);
    // The release happened once, even though teardown ran its hook more than once.
    int releases = 0;
    for (const std::string &c : calls)
        releases += c == "released";
    CHECK(releases == 1);
}

TEST_CASE("the program ends with 0 after its window is destroyed and with 1 when the engine fails")
{
    EngineSettings s;
    s.frameOnRedraw = true;
    s.closeAfterFirstFrame = true;
    reset(s);
    // RunHost builds its window through the CreateViewController above, so the posted frame shows
    // the window, the app closes it and the loop ends with 0.
    CHECK(host::RunHost() == 0);
    // Shown on the first frame, closed by the app, the engine released on the way out.
    CHECK(indexOf("frame presented") >= 0 && indexOf("frame presented") < indexOf("offer 0x10"));
    CHECK(called("released"));

    s.engineStarts = false;
    reset(s);
    // Without an engine the run ends with 1, still releases the controller and never asks for a
    // redraw.
    CHECK(host::RunHost() == 1);
    CHECK(called("released"));
    CHECK(!called("redraw"));
}

TEST_CASE("the engine's view keeps the app's window over all of it and hands it the focus")
{
    class PlainWindow : public host::Win32Window {
    public:
        // Teardown runs in the subclass's destructor while the object is still whole.
        ~PlainWindow() override { Teardown(); }
    } window;
    CHECK(window.Open(L"kivo_vpn", 10, 10, 640, 480));
    window.ShowNormal();
    host::EngineViewWindow view(100, 100);
    CHECK(view.Handle() != nullptr);
    const HWND app = CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE, 3, 3, 10, 10, view.Handle(), nullptr,
                                     GetModuleHandleW(nullptr), nullptr);
    // The STATIC child starts at (3, 3), 10 x 10, and must be stretched over the view's whole 100
    // x 100.
    view.FillWithChild();
    CHECK(sameRect(rectIn(app, view.Handle()), RECT{0, 0, 100, 100}));

    window.AttachContent(view.Handle());
    // A wide and a tall size, each of which must carry the view and its child to the new client
    // area.
    for (const SIZE size : std::vector<SIZE>{{500, 400}, {420, 840}}) {
        SetWindowPos(window.Handle(), nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER);
        drainMessages();
        const RECT client = window.ClientArea();
        if (!sameRect(rectIn(view.Handle(), window.Handle()), client) || !sameRect(rectIn(app, view.Handle()), client)) {
            std::printf("  %ld x %ld: view or app window off the client area\n", size.cx, size.cy);
            CHECK(false);
        }
    }
    SetFocus(view.Handle());
    // Focus given to the view must move on to the app's child window.
    CHECK(GetFocus() == app);
}

int main()
{
    // Runs the cases with a display available, which the window tests need.
    return wintest::runWithDisplay();
}

#include "host/windows/qt_engine.h"

#include "app/main_window.h"
#include "core/failures.h"
#include "core/log.h"

#include <QAbstractEventDispatcher>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QTimer>
#include <qpa/qplatformfontdatabase.h>

#include <cstdio>
#include <utility>

#include <windowsx.h>

namespace kivo::host {

namespace {

// The folder of this program, where the engine project's relative paths start.
QString programFolder()
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    return QFileInfo(QString::fromStdWString(path)).absolutePath();
}

class QtView : public View {
public:
    QtView(int width, int height) : m_window(width, height) {}
    HWND GetNativeWindow() const override { return m_window.Handle(); }
    const EngineViewWindow &window() const { return m_window; }

private:
    EngineViewWindow m_window;
};

class QtViewController : public ViewController {
public:
    QtViewController(int width, int height, const EngineProject &project)
    {
        auto view = std::make_unique<QtView>(width, height);
        if (!view->GetNativeWindow())
            return;
        auto engine = std::make_unique<QtEngine>(view->window());
        if (!engine->start(project))
            return;
        m_view = std::move(view);
        m_engine = std::move(engine);
    }

    Engine *engine() const override { return m_engine.get(); }
    View *view() const override { return m_view.get(); }

    std::optional<LRESULT> HandleTopLevelWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) override
    {
        if (!m_engine)
            return std::nullopt;
        // The app asked to end: its window closes for good, past the close-to-tray filter.
        if (message == WM_CLOSE && m_engine->exitRequested())
            return std::nullopt;
        QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance();
        if (!dispatcher)
            return std::nullopt;
        MSG msg{window, message, wparam, lparam, DWORD(GetMessageTime()), {}};
        const DWORD pos = GetMessagePos();
        msg.pt = POINT{GET_X_LPARAM(pos), GET_Y_LPARAM(pos)};
        qintptr result = 0;
        if (dispatcher->filterNativeEvent(QByteArrayLiteral("windows_generic_MSG"), &msg, &result))
            return LRESULT(result);
        return std::nullopt;
    }

    void ForceRedraw() override
    {
        if (m_engine)
            m_engine->redraw();
    }

private:
    // The engine lives inside the view and goes before it.
    std::unique_ptr<QtView> m_view;
    std::unique_ptr<QtEngine> m_engine;
};

} // namespace

QtEngine::QtEngine(const EngineViewWindow &view) : m_view(view) {}

QtEngine::~QtEngine()
{
    // The start-up with its window and services, then the view's stand-in (the main
    // window's native parent, which must outlive it), then the application object.
    if (m_app)
        m_app->stop();
    m_viewWindow.reset();
    m_app.reset();
}

bool QtEngine::start(const EngineProject &project)
{
    const QString assets = QDir(programFolder()).filePath(QString::fromStdWString(project.assetsPath).replace(u'\\', u'/'));
    if (!QFileInfo(assets).isDir()) {
        // No application object yet: straight to the error stream.
        std::fprintf(stderr, "QtEngine: the app's assets are missing: %s\n", qPrintable(QDir::toNativeSeparators(assets)));
        return false;
    }
    // The app's arguments after the program's name, as Qt expects them.
    m_arguments.push_back("kivo_vpn");
    m_arguments.insert(m_arguments.end(), project.entrypointArguments.begin(), project.entrypointArguments.end());
    for (std::string &argument : m_arguments)
        m_argv.push_back(argument.data());
    m_argv.push_back(nullptr);
    m_argc = int(m_arguments.size());
    m_app = std::make_unique<App>(m_argc, m_argv.data(), this);
    return true;
}

PluginRegistrar *QtEngine::GetRegistrarForPlugin(const char *name)
{
    std::unique_ptr<QtPluginRegistrar> &registrar = m_registrars[name];
    if (!registrar)
        registrar = std::make_unique<QtPluginRegistrar>(*this);
    return registrar.get();
}

void QtEngine::ReloadSystemFonts()
{
    QPlatformFontDatabase::repopulateFontDatabase();
    Log::line(QStringLiteral("QtEngine: system fonts reloaded"));
}

void QtEngine::SetNextFrameCallback(std::function<void()> callback)
{
    m_nextFrame = std::move(callback);
    m_framePresented = false;
    redraw();
}

HWND QtEngine::topLevelWindow() const
{
    return GetAncestor(m_view.Handle(), GA_ROOT);
}

std::unique_ptr<WindowControl> QtEngine::open(MainWindow *window)
{
    if (!m_windowManagerFactory)
        throw AppException(QStringLiteral("QtEngine: no window manager was registered"));
    m_window = window;
    // The main window becomes a native child of the view, which fills the host window. It
    // is made without a frame of its own: the host window has the frame, and Qt keeps the
    // margins it was created with for later sizing.
    window->setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    window->winId();
    m_viewWindow.reset(QWindow::fromWinId(WId(m_view.Handle())));
    window->windowHandle()->setParent(m_viewWindow.get());
    m_view.FillWithChild();
    window->installEventFilter(this);
    std::unique_ptr<WindowControl> manager = m_windowManagerFactory(window, *this);
    redraw();
    return manager;
}

void QtEngine::exit(int)
{
    // Closing the host window from the message loop, outside of Qt: the window's
    // destruction releases the engine, and with it the application object.
    m_exitRequested = true;
    const HWND top = topLevelWindow();
    if (top && top != m_view.Handle())
        PostMessageW(top, WM_CLOSE, 0, 0);
    else
        PostQuitMessage(0);
}

void QtEngine::redraw()
{
    if (!m_window)
        return;
    m_window->update();
    // A window inside a hidden one gets no paint from Windows: the first frame is drawn
    // off the screen, and the host window shows itself with it.
    if (m_nextFrame)
        QTimer::singleShot(0, this, [this] { presentPendingFrame(); });
}

void QtEngine::presentPendingFrame()
{
    if (m_nextFrame && m_window && m_window->isVisible())
        m_window->grab();
}

bool QtEngine::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_window && event->type() == QEvent::Paint && m_nextFrame) {
        m_framePresented = true;
        // After the paint, not inside it: the callback shows the host window.
        QTimer::singleShot(0, this, [callback = std::exchange(m_nextFrame, {})] { callback(); });
    }
    return QObject::eventFilter(watched, event);
}

std::unique_ptr<ViewController> CreateViewController(int width, int height, const EngineProject &project)
{
    return std::make_unique<QtViewController>(width, height, project);
}

void ResyncOutputStreams()
{
    // The engine writes through this process's own C runtime streams, which the console
    // step has just reopened; error output goes out unbuffered as before.
    std::setvbuf(stderr, nullptr, _IONBF, 0);
}

} // namespace kivo::host

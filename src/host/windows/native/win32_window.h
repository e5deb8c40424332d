#pragma once
// The host program's plain Win32 top-level window: DPI-scaled, hidden until shown, with one
// child window (the content) kept over its whole client area and a title bar that follows
// the app colour setting. A derived class fills it through the two hooks.

#include <windows.h>

#include <string>

namespace kivo::host {

class Win32Window {
public:
    Win32Window();
    virtual ~Win32Window();
    Win32Window(const Win32Window &) = delete;
    Win32Window &operator=(const Win32Window &) = delete;

    // Creates the window, hidden, at the origin and size given in 96-DPI units scaled by the
    // DPI of the monitor nearest to the origin. An earlier window of this object is destroyed
    // first. True when the window exists and `OnOpened` agreed.
    bool Open(const std::wstring &title, int x, int y, int width, int height);
    // Destroys the window if there is one; unregisters the class when no window object is left.
    void Teardown();
    // True when the window was visible before.
    bool ShowNormal();
    RECT ClientArea() const;
    // Makes `child` the content: a child of this window over its client area, with the focus.
    void AttachContent(HWND child);
    // When set, destroying the window ends the message loop.
    void SetQuitWhenClosed(bool quit) { quitWhenClosed = quit; }

    HWND Handle() const { return windowHandle; }
    HWND Content() const { return contentWindow; }

    static const wchar_t kClassName[];

protected:
    virtual LRESULT HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    // End of `Open`: false makes `Open` fail (the window stays hidden until torn down).
    virtual bool OnOpened() { return true; }
    // Start of `Teardown`, also when Windows destroys the window.
    virtual void OnTeardown() {}

private:
    static LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

    bool quitWhenClosed = false;
    HWND windowHandle = nullptr;
    HWND contentWindow = nullptr;
};

} // namespace kivo::host

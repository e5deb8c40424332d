#pragma once
// The window manager's work on the host program's top-level window: the app's window
// comes back to its normal state, gets its fixed client size on the display under the
// pointer, centred there, and is shown, focused and hidden for the tray.

#include <windows.h>

#include <string>

namespace kivo::host {

// The window rectangle whose client area is `client` (pixels) inside a frame of `frame`
// (the frame's own thickness on each side), centred in `workArea` but never above or left
// of it (a small display keeps the title bar reachable).
RECT CentredWindowRect(SIZE client, RECT frame, RECT workArea);

// Out of minimised or maximised, without showing a hidden window.
void RestoreNormal(HWND window);
// A client area of `width` x `height` logical units (96 DPI) scaled for the display under
// the pointer, with the window centred in that display's work area.
void PlaceCentredUnderPointer(HWND window, int width, int height);
// Resizing border and maximise button on or off; the client area keeps its size.
void SetResizable(HWND window, bool resizable);
void SetTitle(HWND window, const std::wstring &title);
// Restores a minimised window, shows it and brings it to the front.
void ShowAndActivate(HWND window);
void BringToFront(HWND window);
void Hide(HWND window);

} // namespace kivo::host

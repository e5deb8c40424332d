#pragma once
// The system-wide Ctrl+Alt+V through RegisterHotKey. No Qt here: the file is also built
// by the mingw cross build and tested under Wine.

#include <cstdint>
#include <string>

namespace kivo::hotkey {

// The id of WM_HOTKEY messages of the toggle key (an application's ids are below 0xC000).
constexpr int kToggleId = 0x4B56;

// Registers Ctrl+Alt+V for the calling thread: its key-down then posts WM_HOTKEY (without
// auto-repeat) to that thread's message queue. False, with `error`, when it cannot be had,
// for example because another program holds it; `error` reads as a sentence about the key.
bool registerToggle(std::string &error);
// Gives the key up again; nothing happens when this thread does not hold it.
void unregisterToggle();

// Whether a message taken from the thread's queue is a press of the toggle key.
bool isToggle(unsigned int message, std::uintptr_t wParam);

} // namespace kivo::hotkey

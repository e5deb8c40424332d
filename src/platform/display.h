#pragma once

namespace kivo {

// Whether the X display the session names (DISPLAY) can be reached. Qt ends the program
// when its platform plugin cannot connect, so the program asks first. Linux only.
bool x11DisplayAnswers();

} // namespace kivo

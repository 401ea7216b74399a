#pragma once
// Mouse-button state from the X server: the host time of the last press of buttons 1
// (left) and 3 (right), from XInput2 raw button presses on the root window.
#include <memory>
#include <string>

#include "platform/input_state.h"

namespace vellmore {

// An InputState on `displayName` (":N"; empty for $DISPLAY). It opens its own connection
// and event thread on the first query, so creating it touches no display. Before the
// first press of a button (and when the display cannot be opened) the age of that button
// is 1e6 s plus the seconds since this object was created: large, and only growing. A
// lost connection stops updates; the ages then keep growing. A press listener is called on
// the event thread right after the press is recorded. Thread-safe.
std::unique_ptr<InputState> makeX11InputState(const std::string& displayName);

}  // namespace vellmore

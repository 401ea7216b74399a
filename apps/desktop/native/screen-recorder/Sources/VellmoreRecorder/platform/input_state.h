#pragma once
// Input-event state: seconds since the last event of a type, session-wide.
#include <cstdint>

namespace vellmore {

enum class MouseEventType : int32_t { LeftMouseDown = 1, RightMouseDown = 3 };

class InputState {
 public:
  virtual ~InputState() = default;
  // Seconds since the last event of `type` in the session. Grows steadily between events
  // and falls back towards zero when one occurs; before any event, a large value that only
  // grows. Thread-safe.
  virtual double secondsSinceLastEvent(MouseEventType type) = 0;
};

}  // namespace vellmore

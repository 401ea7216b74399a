#pragma once
// Input-event state: seconds since the last event of a type, session-wide.
#include <cstdint>
#include <functional>

namespace vellmore {

enum class MouseEventType : int32_t { LeftMouseDown = 1, RightMouseDown = 3 };

class InputState {
 public:
  // Called right after a press of a watched button has been recorded.
  using PressListener = std::function<void()>;

  virtual ~InputState() = default;
  // Seconds since the last event of `type` in the session. Grows steadily between events
  // and falls back towards zero when one occurs; before any event, a large value that only
  // grows. Thread-safe.
  virtual double secondsSinceLastPress(MouseEventType type) = 0;

  // Backends with CaptureCapability::MouseButtonNotifications call `listener` on their own
  // event thread after each press of a left or right button is recorded, so a reader can
  // query the ages then instead of polling. One listener at a time; an empty function
  // removes it, and once that call returns the previous listener is neither running nor
  // called again. The listener must return quickly and must not call setPressListener.
  // Other backends never call it. Thread-safe.
  // By value: an override keeps it.
  virtual void setPressListener(PressListener /*listener*/) {}  // NOLINT(performance-unnecessary-value-param)
};

}  // namespace vellmore

#pragma once
// The window server: its list of windows front to back, one window's bounds, and display
// modes (for a display's scale).
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/geometry.h"

namespace vellmore {

// The options the recorder passes, with the window server's values.
enum WindowListOption : uint32_t {
  kWindowListOptionOnScreenOnly = 1,
  kWindowListOptionIncludingWindow = 8,
  kWindowListExcludeDesktopElements = 16,
};

// One window-information entry. `number` as stored (it may not fit 32 bits); `bounds`
// absent when the entry has none or it does not convert to a rectangle.
struct WindowListEntry {
  std::optional<int64_t> number;
  std::optional<Rect> bounds;  // root coordinates, points
};

struct DisplayMode {
  int64_t width = 0;       // points
  int64_t pixelWidth = 0;  // pixels
};

class WindowServer {
 public:
  virtual ~WindowServer() = default;
  // Windows front to back for `options` (a combination of WindowListOption); with
  // kWindowListOptionIncludingWindow only `relativeToWindow`'s entry, or an empty list once
  // it is gone. nullopt when the list is unavailable. Thread-safe.
  virtual std::optional<std::vector<WindowListEntry>> windowList(uint32_t options, uint32_t relativeToWindow) = 0;
  // The current mode of a display, or none.
  virtual std::optional<DisplayMode> displayMode(uint32_t displayId) = 0;
};

}  // namespace vellmore

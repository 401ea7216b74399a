#pragma once
// The window server of a Wayland session: no window list (Wayland gives clients none), and
// display modes from the compositor's outputs (logical width against the mode's pixels).
#include "platform/window_server.h"

namespace vellmore {

class WaylandWindowServer final : public WindowServer {
 public:
  // Always none: the windows of other clients are not visible on Wayland.
  std::optional<std::vector<WindowListEntry>> windowList(uint32_t options, uint32_t relativeToWindow) override;
  // The output whose id (waylandDisplayId) is `displayId`: its logical width in points and
  // its current mode's width in pixels.
  std::optional<DisplayMode> displayMode(uint32_t displayId) override;
};

}  // namespace vellmore

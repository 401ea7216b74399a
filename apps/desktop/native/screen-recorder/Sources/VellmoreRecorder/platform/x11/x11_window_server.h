#pragma once
// The window server on an X server: top-level client windows front to back, one
// window's bounds, and display modes (X11 has scale 1: points are pixels). See
// x11_content.h for how windows and displays are found.
#include <string>

#include "platform/window_server.h"
#include "platform/x11/x11_connection.h"

namespace vellmore {

// Opens `displayName` (":N"; empty for $DISPLAY) on first use, and again after the
// connection broke; creating it touches no display. Thread-safe: one connection, each
// query holding its lock.
class X11WindowServer final : public WindowServer {
 public:
  explicit X11WindowServer(const std::string& displayName);

  // nullopt when the display cannot be reached. With kWindowListOptionIncludingWindow:
  // that window's bounds, or an empty list once it is gone (mapped or not). Otherwise the
  // client windows front to back, only viewable ones with kWindowListOptionOnScreenOnly,
  // without desktop windows with kWindowListExcludeDesktopElements.
  std::optional<std::vector<WindowListEntry>> windowList(uint32_t options, uint32_t relativeToWindow) override;
  // The display's size as its mode (width == pixelWidth), or none for an unknown id.
  std::optional<DisplayMode> displayMode(uint32_t displayId) override;

 private:
  x11::SharedConnection connection_;
};

}  // namespace vellmore

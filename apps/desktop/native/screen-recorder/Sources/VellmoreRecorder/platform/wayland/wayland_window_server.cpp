/*
 * Answers display-mode requests by listing the compositor's outputs afresh on each call and
 * matching them by the hash of their names; no output is remembered between calls.
 */
#include "platform/wayland/wayland_window_server.h"

#include "platform/wayland/wayland_outputs.h"

namespace vellmore {

std::optional<std::vector<WindowListEntry>> WaylandWindowServer::windowList(uint32_t, uint32_t) {
  return std::nullopt;
}

std::optional<DisplayMode> WaylandWindowServer::displayMode(uint32_t displayId) {
  auto listed = listWaylandOutputs();
  if (!std::holds_alternative<std::vector<WaylandOutput>>(listed)) return std::nullopt;
  for (const auto& output : std::get<std::vector<WaylandOutput>>(listed)) {
    if (waylandDisplayId(output.name) != displayId) continue;
    if (output.width < 1 || output.pixelWidth < 1) return std::nullopt;
    // A transformed (rotated) output's mode is sideways to its logical size.
    const bool sideways = (output.width > output.height) != (output.pixelWidth > output.pixelHeight);
    // A 1920x1080 mode with a logical size of 1080x1920 counts as sideways, giving 1080 points and
    // 1080 pixels, a scale of 1.
    return DisplayMode{output.width, sideways ? output.pixelHeight : output.pixelWidth};
  }
  return std::nullopt;
}

}  // namespace vellmore

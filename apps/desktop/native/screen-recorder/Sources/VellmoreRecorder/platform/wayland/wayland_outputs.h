#pragma once
// The compositor's outputs (monitors) as the Wayland protocol describes them: wl_output
// for the name and mode, zxdg_output_manager_v1 for the logical position and size (the
// global layout, in the compositor's logical pixels).
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/platform_error.h"

namespace vellmore {

struct WaylandOutput {
  std::string name;         // e.g. "Virtual-1", "DP-2"; stable while the session runs
  std::string description;
  int32_t x = 0, y = 0;     // logical position
  int32_t width = 0, height = 0;  // logical size
  int32_t pixelWidth = 0, pixelHeight = 0;  // the current mode
};

// The display id reported for an output: FNV-1a (32 bits) of its name, never 0. The same
// monitor keeps its id while the session runs and across runs as long as the compositor
// names it the same.
uint32_t waylandDisplayId(const std::string& outputName);

// Lists the outputs of the compositor at `displayName` (WAYLAND_DISPLAY when empty), in
// the order the compositor announced them. An error when no compositor answers.
std::variant<std::vector<WaylandOutput>, PlatformError> listWaylandOutputs(const std::string& displayName = {});

}  // namespace vellmore

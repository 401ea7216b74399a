#pragma once
// The parsed recorder command line.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/geometry.h"

namespace vellmore {

struct Options {
  std::string output;                       // --output, required
  std::optional<uint32_t> displayId;        // --display; after target choice, the captured display
  std::optional<uint32_t> windowId;         // --window
  int64_t fps = 30;                         // --fps, 1..120
  int64_t maxHeight = 1080;                 // --max-height, pixels
  bool systemAudio = false;                 // --system-audio
  bool showsCursor = false;                 // --show-cursor
  bool excludeOwningApp = true;             // always
  std::optional<Rect> crop;                 // --crop x,y,w,h in display points
  std::optional<uint32_t> includeWindowId;  // --include-window
  bool hold = false;                        // --hold
  int64_t holdTimeoutSec = 120;             // always
  bool windowFrames = false;                // --window-frames
};

// The host application's bundle identifier (what the window system names its windows' owner by).
inline constexpr const char* kHostBundleId = "vellmore.desktop";

}  // namespace vellmore

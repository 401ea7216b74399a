#pragma once
// The stream configuration the capture tests ask for: a size, a rate, and the recorder's
// own frame pool.
#include <cstdint>

#include "platform/capture_service.h"
#include "platform/stream/frame_budget.h"

namespace vellmore::testing {

inline StreamConfiguration configurationOf(int64_t width, int64_t height, int32_t fps = 30) {
  StreamConfiguration c;
  c.width = width;
  c.height = height;
  c.minimumFrameInterval = MediaTime::make(1, fps);
  c.queueDepth = stream::kCapturePoolFrames;
  return c;
}

}  // namespace vellmore::testing

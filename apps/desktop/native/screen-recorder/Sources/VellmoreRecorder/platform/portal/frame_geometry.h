#pragma once
// Which part of a PipeWire buffer becomes a frame, and where it lands in the frame.
// Pure arithmetic, shared by the stream and its tests.
#include <cmath>
#include <cstdint>
#include <optional>

#include "platform/geometry.h"
#include "platform/stream/frame_geometry.h"

namespace vellmore::portal {

// The shared stream's pixel rectangle and its arithmetic.
using PixelRegion = stream::PixelRect;
using stream::intersect;

// The buffer's pixels to keep: the stream's own crop (window streams carry one) or the
// whole buffer, narrowed to `sourceRect` (in the source's logical points; the source is
// `logicalWidth` points wide, so one point is bufferWidth / logicalWidth pixels; 0: the
// buffer's width). Empty when the rectangle lies outside.
inline PixelRegion sourceRegion(int32_t bufferWidth, int32_t bufferHeight, std::optional<PixelRegion> videoCrop,
                                const std::optional<Rect>& sourceRect, double logicalWidth) {
  const PixelRegion whole{0, 0, bufferWidth, bufferHeight};
  const PixelRegion base = videoCrop && !videoCrop->empty() ? intersect(*videoCrop, whole) : whole;
  if (!sourceRect) return base;
  const double scale = logicalWidth > 0 ? base.width / logicalWidth : 1.0;
  const Rect s = sourceRect->standardized();
  const auto x = static_cast<int32_t>(std::lround(s.x * scale)), y = static_cast<int32_t>(std::lround(s.y * scale));
  const PixelRegion wanted{base.x + x, base.y + y, static_cast<int32_t>(std::lround(s.width * scale)),
                           static_cast<int32_t>(std::lround(s.height * scale))};
  return intersect(wanted, base);
}

// Where a `width` x `height` picture lands in a frame: scaled to fit, aspect kept,
// centred (bars on the other sides), as window capture places its window.
inline PixelRegion fitInto(int32_t frameWidth, int32_t frameHeight, int32_t width, int32_t height) {
  return stream::fitDestination(frameWidth, frameHeight, width, height);
}

}  // namespace vellmore::portal

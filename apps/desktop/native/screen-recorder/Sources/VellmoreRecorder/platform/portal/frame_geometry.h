#pragma once
// Which part of a PipeWire buffer becomes a frame, and where it lands in the frame.
// Pure arithmetic, shared by the stream and its tests.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

#include "platform/geometry.h"

namespace vellmore::portal {

struct PixelRegion {
  int32_t x = 0, y = 0, width = 0, height = 0;
  bool empty() const { return width <= 0 || height <= 0; }
  friend bool operator==(const PixelRegion&, const PixelRegion&) = default;
};

inline PixelRegion intersect(const PixelRegion& a, const PixelRegion& b) {
  const int32_t x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  const int32_t x1 = std::min(a.x + a.width, b.x + b.width), y1 = std::min(a.y + a.height, b.y + b.height);
  if (x1 <= x0 || y1 <= y0) return {};
  return {x0, y0, x1 - x0, y1 - y0};
}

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
// centred (bars on the other sides).
inline PixelRegion fitInto(int32_t frameWidth, int32_t frameHeight, int32_t width, int32_t height) {
  if (width <= 0 || height <= 0 || frameWidth <= 0 || frameHeight <= 0) return {};
  if (width == frameWidth && height == frameHeight) return {0, 0, frameWidth, frameHeight};
  const double scale = std::min(static_cast<double>(frameWidth) / width, static_cast<double>(frameHeight) / height);
  const auto w = std::clamp(static_cast<int32_t>(std::lround(width * scale)), 1, frameWidth);
  const auto h = std::clamp(static_cast<int32_t>(std::lround(height * scale)), 1, frameHeight);
  return {(frameWidth - w) / 2, (frameHeight - h) / 2, w, h};
}

}  // namespace vellmore::portal
